// The MCP client of the tests: the SDK's Client over its stdio transport,
// driven one JSON command per input line, one JSON answer per output line.
//
//   {"op": "connect", "command": "...", "args": [...]}
//   {"op": "list"}
//   {"op": "call", "name": "...", "arguments": {...}, "cancelAfterMs": 100,
//    "timeoutMs": 60000}
//   {"op": "calls", "calls": [{"name": ..., "arguments": ...}, ...]}   (at once)
//   {"op": "close"}
//
// Each answer is {"ok": true, ...} or {"ok": false, "error": text, "code": n}.
// The SDK checks every result's structured content against the tool's output
// schema, so a schema that does not fit the answers fails the call.
import { createInterface } from 'node:readline';
import { Client } from '@modelcontextprotocol/sdk/client/index.js';
import { StdioClientTransport } from '@modelcontextprotocol/sdk/client/stdio.js';

class Transport extends StdioClientTransport {
  setProtocolVersion(version) {
    this.negotiated = version;
  }
}

let client = null;
let transport = null;
let stderr = '';
let exit = null;
let child = null;

function failure(err) {
  return { ok: false, error: String(err && err.message ? err.message : err), code: err && err.code };
}

async function call(c) {
  const options = {};
  if (c.timeoutMs !== undefined) options.timeout = c.timeoutMs;
  if (c.cancelAfterMs !== undefined) {
    const abort = new AbortController();
    setTimeout(() => abort.abort('the test gave up'), c.cancelAfterMs);
    options.signal = abort.signal;
  }
  try {
    const result = await client.callTool({ name: c.name, arguments: c.arguments }, undefined, options);
    return { ok: true, result };
  } catch (err) {
    return failure(err);
  }
}

async function run(c) {
  switch (c.op) {
    case 'connect': {
      transport = new Transport({ command: c.command, args: c.args || [], env: process.env, stderr: 'pipe' });
      transport.stderr.on('data', (d) => { stderr += d.toString(); });
      client = new Client({ name: 'davevizida-tests', version: '1.0.0' });
      try {
        await client.connect(transport);
      } catch (err) {
        // The server's own words say why it ended before the handshake.
        return { ...failure(err), stderr };
      }
      child = transport._process;
      child.on('exit', (code, signal) => { exit = { code, signal }; });
      return {
        ok: true,
        pid: transport.pid,
        protocolVersion: transport.negotiated,
        server: client.getServerVersion(),
        capabilities: client.getServerCapabilities(),
        instructions: client.getInstructions(),
      };
    }
    case 'list':
      return { ok: true, ...(await client.listTools()) };
    case 'call':
      return call(c);
    case 'calls':
      return { ok: true, results: await Promise.all(c.calls.map(call)) };
    case 'close': {
      const ended = exit
        ? Promise.resolve(exit)
        : new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal })));
      await client.close();
      const how = await ended;
      return { ok: true, exitCode: how.code, signal: how.signal, stderr };
    }
    case 'wait': {
      // The server's end after something else stopped it (a signal).
      const how = exit || (await new Promise((resolve) => child.once('exit', (code, signal) => resolve({ code, signal }))));
      return { ok: true, exitCode: how.code, signal: how.signal, stderr };
    }
    default:
      return { ok: false, error: `unknown op ${c.op}` };
  }
}

const lines = createInterface({ input: process.stdin });
for await (const line of lines) {
  let answer;
  try {
    answer = await run(JSON.parse(line));
  } catch (err) {
    answer = failure(err);
  }
  process.stdout.write(JSON.stringify(answer) + '\n');
}
process.exit(0);
