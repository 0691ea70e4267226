// web/openapi.yaml against the built agent: every documented route, status and media type is
// produced by a real request, and each answer is what the description says; no answer falls
// outside it.
import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import { appendFileSync, readFileSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { join } from 'node:path';
import { after, before, test } from 'node:test';
import { gzipSync } from 'node:zlib';

import { makeFixture, startAgent, withoutCertificates } from './agent.mjs';
import { send } from './http.mjs';

const webDir = new URL('../../web/', import.meta.url);
const YAML = createRequire(new URL('package.json', webDir))('yaml');
const description = YAML.parse(readFileSync(new URL('openapi.yaml', webDir), 'utf8'));

// The job failure answers (500 on the signing routes) need a job that ends abnormally, which a
// healthy agent never has; the HTTP tests reach them through back-end doubles.
const UNREACHABLE = new Set([
  'POST /sign_challenge 500 application/json',
  'POST /sign_bytes 500 application/json',
  'POST /sign_pdf 500 application/json',
]);

function resolve(node) {
  while (node && node.$ref) {
    assert.ok(node.$ref.startsWith('#/'), `only local references: ${node.$ref}`);
    const target = node.$ref.slice(2).split('/').reduce((at, key) => at[key], description);
    assert.ok(target, `dangling reference ${node.$ref}`);
    node = { ...node, ...target, $ref: target.$ref };
  }
  return node;
}

function typeOf(value) {
  if (Array.isArray(value)) return 'array';
  if (value === null) return 'null';
  if (Number.isInteger(value)) return 'integer';
  return typeof value;
}

// The JSON Schema keywords the description uses; anything else is refused, so the description
// cannot grow a keyword this check would silently skip.
const KNOWN = new Set(['$ref', 'type', 'properties', 'required', 'additionalProperties', 'items',
  'enum', 'pattern', 'minLength', 'description', 'contentEncoding', 'contentMediaType', 'oneOf',
  'minItems', 'maxItems']);

function validate(schemaNode, value, where = '$') {
  const schema = resolve(schemaNode);
  for (const key of Object.keys(schema))
    assert.ok(KNOWN.has(key), `schema keyword ${key} at ${where} is not checked`);
  const errors = [];
  if (schema.oneOf) {
    const matching = schema.oneOf.filter((alternative) => validate(alternative, value, where).length === 0);
    if (matching.length !== 1) errors.push(`${where}: matches ${matching.length} of oneOf`);
  }
  if (schema.type && typeOf(value) !== schema.type &&
      !(schema.type === 'number' && typeOf(value) === 'integer'))
    return [`${where}: ${typeOf(value)} where ${schema.type} is documented`];
  if (schema.enum && !schema.enum.includes(value)) errors.push(`${where}: ${value} not in enum`);
  if (typeof value === 'string') {
    if (schema.pattern && !new RegExp(schema.pattern, 'u').test(value))
      errors.push(`${where}: ${JSON.stringify(value.slice(0, 80))} does not match ${schema.pattern}`);
    if (schema.minLength !== undefined && value.length < schema.minLength)
      errors.push(`${where}: shorter than ${schema.minLength}`);
  }
  if (typeOf(value) === 'object') {
    for (const name of schema.required ?? [])
      if (!(name in value)) errors.push(`${where}: member ${name} missing`);
    for (const [name, member] of Object.entries(value)) {
      if (schema.properties?.[name]) errors.push(...validate(schema.properties[name], member,
                                                             `${where}.${name}`));
      else if (schema.additionalProperties === false) errors.push(`${where}: undocumented ${name}`);
    }
  }
  if (Array.isArray(value) && schema.minItems !== undefined && value.length < schema.minItems)
    errors.push(`${where}: fewer than ${schema.minItems} items`);
  if (Array.isArray(value) && schema.maxItems !== undefined && value.length > schema.maxItems)
    errors.push(`${where}: more than ${schema.maxItems} items`);
  if (Array.isArray(value) && schema.items)
    value.forEach((item, i) => errors.push(...validate(schema.items, item, `${where}[${i}]`)));
  return errors;
}

function documentedAnswers() {
  const keys = [];
  for (const [path, item] of Object.entries(description.paths))
    for (const [method, operation] of Object.entries(item))
      for (const [status, response] of Object.entries(operation.responses))
        for (const mediaType of Object.keys(resolve(response).content ?? {}))
          keys.push(`${method.toUpperCase()} ${path} ${status} ${mediaType}`);
  return keys;
}

let fixture;
let agent;
// The page's origin is allowed in the user's sites file; any other is asked about, and with no
// program to show the dialog, refused.
const ORIGIN = 'http://pagina.example';
const UNDECIDED = 'http://outra.example';
before(async () => {
  fixture = await makeFixture();
  const config = join(fixture.config, 'agente-pki');
  appendFileSync(join(config, 'agente-pki.conf'),
                 `site_consent = ask\npinentry_program = ${join(fixture.dir, 'sem-pinentry')}\n`);
  writeFileSync(join(config, 'sites'), `${ORIGIN} permitido 2026-01-01T00:00:00Z\n`,
                { mode: 0o600 });
  agent = await startAgent(fixture);
});
after(async () => {
  await agent?.stop();
  fixture?.remove();
});

const json = (value) => ({ headers: { 'Content-Type': 'application/json' },
                           body: JSON.stringify(value) });

// Each case: the request, and the answer (status and media type) it must get.
function cases() {
  const pdf = readFileSync(fixture.pdf).toString('base64');
  const digest = createHash('sha256').update('documento').digest('base64');
  const oversized = { headers: { 'Content-Type': 'application/json', 'Content-Length': '3000000' } };
  // Well-formed JSON of 3 MB once inflated: refused while reading.
  const inflated = {
    headers: { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' },
    body: gzipSync(`{"serial":"01","frase":"${' '.repeat(3_000_000)}"}`),
  };
  const unknownCoding = { headers: { 'Content-Type': 'application/json',
                                     'Content-Encoding': 'x-unknown' }, body: '{}' };
  const titular = fixture.titular;
  const rawPdf = { headers: { 'Content-Type': 'application/pdf' }, body: readFileSync(fixture.pdf) };
  return [
    ['GET', '/certificates', 200, 'application/json', {}],
    ['GET', '/certificates', 500, 'application/json', {
      // The store and the token are read on every call: without them nothing is listed.
      around: (exchange) => withoutCertificates(fixture, exchange) }],
    ['POST', '/sign_challenge', 200, 'application/json', json({ serial: titular, frase: 'desafio' })],
    ['POST', '/sign_challenge', 400, 'application/json', json({ serial: '0BAD', frase: 'desafio' })],
    ['POST', '/sign_challenge', 400, 'text/plain', { headers: { 'Content-Type': 'text/plain' },
                                                     body: '{}' }],
    ['POST', '/sign_challenge', 415, 'text/plain', unknownCoding],
    ['POST', '/sign_challenge', 413, 'text/plain', oversized],
    ['POST', '/sign_bytes', 200, 'application/json', json({ serial: titular, frase: digest })],
    ['POST', '/sign_bytes', 400, 'application/json', json({ serial: titular, frase: 'AAAA' })],
    ['POST', '/sign_bytes', 400, 'text/plain', json({ serial: titular })],
    ['POST', '/sign_bytes', 415, 'text/plain', unknownCoding],
    ['POST', '/sign_bytes', 413, 'text/plain', inflated],
    ['POST', '/sign_pdf', 200, 'application/json', json({ serial: titular, frase: pdf,
                                                          formato: 'pkcs7' })],
    ['POST', '/sign_pdf', 200, 'application/json', json([titular, pdf])],
    ['POST', '/sign_pdf', 200, 'application/json', json({ serial: titular, frase: pdf,
                                                          carimbo: { pagina: 1,
                                                                     retangulo: [10, 10, 150, 50] } })],
    ['POST', '/sign_pdf', 400, 'application/json', json({ serial: titular, frase: pdf,
                                                          carimbo: 'sim' })],
    ['POST', '/sign_pdf', 400, 'application/json', json({ serial: '0BAD', frase: pdf })],
    ['POST', '/sign_pdf', 400, 'text/plain', { ...json({}), body: '{"serial":' }],
    ['POST', '/sign_pdf', 415, 'text/plain', unknownCoding],
    ['POST', '/sign_pdf', 413, 'text/plain', oversized],
    // The raw form: the document itself, the serial in the query.
    ['POST', '/sign_pdf', 200, 'application/pdf', { ...rawPdf, query: `?serial=${titular}` }],
    ['POST', '/sign_pdf', 400, 'application/json', rawPdf],
    ['POST', '/sign_pdf', 413, 'application/json', {
      headers: { 'Content-Type': 'application/pdf', 'Content-Length': '104857601' },
      query: `?serial=${titular}` }],
    ['GET', '/certificates', 403, 'application/json', { origin: UNDECIDED }],
    ['POST', '/sign_challenge', 403, 'application/json',
     { ...json({ serial: titular, frase: 'desafio' }), origin: UNDECIDED }],
    ['POST', '/sign_bytes', 403, 'application/json',
     { ...json({ serial: titular, frase: digest }), origin: UNDECIDED }],
    ['POST', '/sign_pdf', 403, 'application/json',
     { ...json({ serial: titular, frase: pdf }), origin: UNDECIDED }],
  ];
}

test('every answer is documented, with its shape and the cross-origin headers', async () => {
  assert.match(description.openapi, /^3\.1\./);
  const seen = new Set();
  for (const [method, path, status, mediaType, request] of cases()) {
    const origin = request.origin ?? ORIGIN;
    const name = `${method} ${path} ${status} ${mediaType}`;
    const exchange = () => send({ method, path: path + (request.query ?? ''),
                                  headers: { Origin: origin, ...request.headers },
                                  body: request.body });
    const answer = await (request.around ? request.around(exchange) : exchange());
    assert.equal(answer.status, status, `${name}: ${answer.text.slice(0, 200)}`);
    assert.equal(answer.headers['content-type'].split(';')[0], mediaType, name);
    assert.equal(answer.headers['access-control-allow-origin'], origin, name);
    assert.equal(answer.headers['access-control-allow-credentials'], 'true', name);

    const operation = description.paths[path]?.[method.toLowerCase()];
    assert.ok(operation, `${method} ${path} is not documented`);
    const documented = resolve(operation.responses[status])?.content?.[mediaType];
    assert.ok(documented, `${name} is not documented`);
    // A request the agent took is one the description allows (the array form aside).
    const requestSchema = operation.requestBody?.content['application/json'].schema;
    const sentJson = request.headers?.['Content-Type'] === 'application/json';
    if (status === 200 && requestSchema && sentJson && !request.body.startsWith('['))
      assert.deepEqual(validate(requestSchema, JSON.parse(request.body)), [], `${name} request`);
    const body = mediaType === 'application/json' ? JSON.parse(answer.text) : answer.text;
    if (documented.schema) assert.deepEqual(validate(documented.schema, body), [], name);
    else assert.ok(answer.text.startsWith('%PDF'), name);
    seen.add(name);
  }
  const missing = documentedAnswers().filter((key) => !seen.has(key) && !UNREACHABLE.has(key));
  assert.deepEqual(missing, [], 'documented answers no request produced');
});
