// The built agent for the web tests: the fixture folder made by web_fixture, and the agent run
// as a child process over it on its fixed port.
import { execFile, spawn } from 'node:child_process';
import { mkdtempSync, readFileSync, renameSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { promisify } from 'node:util';

export const AGENT_URL = 'http://127.0.0.1:60320';
export const run = promisify(execFile);

function required(name) {
  const value = process.env[name];
  if (!value) throw new Error(`${name} is not set: run this test through ctest`);
  return value;
}

// A temporary folder with a store, a SoftHSM2 token, the settings and a PDF; removed by `remove`.
export async function makeFixture() {
  const dir = mkdtempSync(join(tmpdir(), 'agente-web-'));
  const { stdout } = await run(required('WEB_FIXTURE'), [dir]);
  return { dir, ...JSON.parse(stdout), remove: () => rmSync(dir, { recursive: true, force: true }) };
}

async function answers() {
  try {
    await fetch(`${AGENT_URL}/`);
    return true;
  } catch {
    return false;
  }
}

// Runs `action` while the agent reaches no certificate at all: the store folder moved away and the
// settings naming a module that does not exist, so the fixture's token is not listed either. The
// agent reads both again at the next request.
export async function withoutCertificates(fixture, action) {
  const store = join(fixture.data, 'agente-pki/store/MY');
  const settings = join(fixture.config, 'agente-pki/agente-pki.conf');
  const saved = readFileSync(settings);
  renameSync(store, `${store}.fora`);
  // Only the module line changes: the other settings (the site dialogs') stay as they are.
  writeFileSync(settings, saved.toString().replace(/^pkcs11_module = .*$/m,
                                                   'pkcs11_module = /nenhum/modulo-pkcs11.so'));
  try {
    return await action();
  } finally {
    writeFileSync(settings, saved, { mode: 0o600 });
    renameSync(`${store}.fora`, store);
  }
}

export class Agent {
  constructor(fixture) {
    this.stderr = '';
    this.child = spawn(required('AGENTE_BINARY'), [], {
      env: { ...process.env, XDG_DATA_HOME: fixture.data, XDG_CONFIG_HOME: fixture.config,
             XDG_CACHE_HOME: join(fixture.dir, 'cache'), SOFTHSM2_CONF: fixture.softhsm_conf },
      stdio: ['ignore', 'ignore', 'pipe'],
    });
    this.child.stderr.on('data', (chunk) => { this.stderr += chunk; });
    this.exited = new Promise((resolve) => this.child.on('exit', (code, signal) =>
      resolve(signal ? 128 : code)));
  }

  // Resolves once the agent answers on its port; rejects when it exits first.
  async serving() {
    let ended = false;
    this.exited.then(() => { ended = true; });
    const deadline = Date.now() + 15_000;
    while (!(await answers())) {
      if (ended) throw new Error(`the agent exited: ${this.stderr}`);
      if (Date.now() > deadline) throw new Error('the agent did not start serving');
      await new Promise((resolve) => setTimeout(resolve, 50));
    }
  }

  // SIGTERM, the graceful stop; resolves with the exit status.
  stop() {
    if (this.child.exitCode === null && this.child.signalCode === null) this.child.kill('SIGTERM');
    return this.exited;
  }
}

// Starts the agent over `fixture` and waits until it serves.
export async function startAgent(fixture) {
  const agent = new Agent(fixture);
  await agent.serving();
  return agent;
}
