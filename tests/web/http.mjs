// One HTTP exchange with full control of the headers (a declared length with no body, a
// compressed body), for tests that check the agent's answers as they are on the wire.
import { request } from 'node:http';

export function send({ method = 'POST', path, headers = {}, body }) {
  return new Promise((resolve, reject) => {
    const call = request({ host: '127.0.0.1', port: 60320, method, path, headers }, (response) => {
      const chunks = [];
      response.on('data', (chunk) => chunks.push(chunk));
      response.on('end', () => resolve({
        status: response.statusCode,
        headers: response.headers,
        text: Buffer.concat(chunks).toString('utf8'),
      }));
    });
    // The agent may answer and close before reading a body it refuses.
    call.on('error', (error) => (error.code === 'EPIPE' ? undefined : reject(error)));
    if (body === undefined) call.end(); else call.end(body);
  });
}
