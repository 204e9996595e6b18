// The headless server program: port reporting, a taken port, clean exit on signals.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { once } from 'node:events';
import path from 'node:path';

const tool = path.join(process.env.LUMIVEX_BIN ?? 'build/bin', 'lumivex-signaling');

function start(args) {
  const child = spawn(tool, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  let stdout = '';
  let stderr = '';
  child.stdout.on('data', (d) => { stdout += d; });
  child.stderr.on('data', (d) => { stderr += d; });
  const listening = new Promise((resolve, reject) => {
    child.stdout.on('data', () => {
      const m = /^listening on (\d+)\n/.exec(stdout);
      if (m) resolve(Number(m[1]));
    });
    child.on('exit', (code) => reject(new Error(`exited ${code}: ${stderr}`)));
  });
  return { child, listening, output: () => ({ stdout, stderr }) };
}

test('reports its port, serves, and exits cleanly on SIGTERM and SIGINT', async () => {
  for (const signal of ['SIGTERM', 'SIGINT']) {
    const server = start(['--port', '0']);
    const port = await server.listening;
    const res = await fetch(`http://127.0.0.1:${port}/healthz`);
    assert.equal(await res.text(), 'ok');
    server.child.kill(signal);
    const [code] = await once(server.child, 'exit');
    assert.equal(code, 0, signal);
  }
});

test('a taken port exits non-zero with one clear line', async () => {
  const first = start(['--port', '0']);
  const port = await first.listening;
  const second = spawn(tool, ['--port', String(port)], { stdio: ['ignore', 'pipe', 'pipe'] });
  let stderr = '';
  let stdout = '';
  second.stderr.on('data', (d) => { stderr += d; });
  second.stdout.on('data', (d) => { stdout += d; });
  const [code] = await once(second, 'exit');
  assert.notEqual(code, 0);
  assert.equal(stdout, '');
  assert.match(stderr, new RegExp(`^lumivex-signaling: cannot listen on 0\\.0\\.0\\.0:${port}: .+\\n$`));
  first.child.kill('SIGTERM');
  await once(first.child, 'exit');
});

test('a bad port argument is refused', async () => {
  const child = spawn(tool, ['--port', 'abc'], { stdio: ['ignore', 'ignore', 'pipe'] });
  const [code] = await once(child, 'exit');
  assert.equal(code, 2);
});
