// Drives `rezaza mcp-server` from the official MCP SDK's client over stdio and prints one
// JSON object with what it saw. MCP_SDK_DIR names the SDK package folder; the first argument
// is the program, the rest of the environment is handed to it as it stands.
//
// Modes (second argument):
//   check        the conversation of the client test
//   bench N      N calls of each timed tool; prints the spawn-to-first-answer time, the
//                server's idle resident memory and the per-call latencies
import { performance } from 'node:perf_hooks';
import fs from 'node:fs';

const sdk = process.env.MCP_SDK_DIR;
const { Client } = await import(`${sdk}/dist/esm/client/index.js`);
const { StdioClientTransport } = await import(`${sdk}/dist/esm/client/stdio.js`);
const { EmptyResultSchema, CallToolResultSchema, McpError } = await import(`${sdk}/dist/esm/types.js`);

const [program, mode = 'check', count = '1000'] = process.argv.slice(2);
const errors = [];
const stderr = [];
const client = new Client({ name: 'rezaza-sdk-test', version: '1.0.0' });
client.onerror = (e) => errors.push(String(e?.message ?? e));
const transport = new StdioClientTransport({ command: program, args: ['mcp-server'], env: process.env, stderr: 'pipe' });
transport.stderr?.on('data', (d) => stderr.push(d.toString()));

// The error code of a request the server refuses, or "ok".
async function codeOf(promise) {
  try {
    await promise;
    return 'ok';
  } catch (e) {
    return e instanceof McpError ? e.code : String(e?.message ?? e);
  }
}

const spawned = performance.now();
await client.connect(transport);
const firstAnswerMs = performance.now() - spawned;
const out = { server: client.getServerVersion(), firstAnswerMs };

if (mode === 'check') {
  // A short pause after the initialized notification: any line the server wrote for it
  // (an answer to a notification) reaches onerror as a response to no request.
  await new Promise((r) => setTimeout(r, 300));
  out.errorsAfterInitialized = [...errors];
  out.tools = (await client.listTools()).tools.map((t) => t.name);
  out.listed = await client.callTool({ name: 'list_skills', arguments: {} });
  out.missing = await client.callTool({ name: 'invoke_skill', arguments: { name: 'no-such-skill' } });
  out.ping = await codeOf(client.ping());
  out.unknownMethod = await codeOf(client.request({ method: 'no/such/method', params: {} }, EmptyResultSchema));
  out.badParams = await codeOf(client.request({ method: 'tools/call', params: { name: 7 } }, CallToolResultSchema));
  out.unknownTool = await codeOf(client.request({ method: 'tools/call', params: { name: 'no_such_tool' } }, CallToolResultSchema));
} else {
  const pid = transport.pid;
  await new Promise((r) => setTimeout(r, 500));
  const status = fs.readFileSync(`/proc/${pid}/status`, 'utf8');
  out.idleRssKb = Number(/VmRSS:\s+(\d+)/.exec(status)[1]);
  const n = Number(count);
  const timed = async (params) => {
    const ms = [];
    const cpu0 = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    const start = performance.now();
    for (let i = 0; i < n; ++i) {
      const t = performance.now();
      await client.callTool(params);
      ms.push(performance.now() - t);
    }
    const wall = performance.now() - start;
    const cpu1 = fs.readFileSync(`/proc/${pid}/stat`, 'utf8').split(') ')[1].split(' ');
    // utime + stime of the server, in clock ticks (100 per second here).
    const ticks = Number(cpu1[11]) + Number(cpu1[12]) - Number(cpu0[11]) - Number(cpu0[12]);
    ms.sort((a, b) => a - b);
    return {
      p50: ms[Math.floor(n * 0.5)],
      p99: ms[Math.min(n - 1, Math.floor(n * 0.99))],
      callsPerSecond: (n / wall) * 1000,
      serverCpuUsPerCall: (ticks * 10000) / n,
    };
  };
  out.trivial = await timed({ name: 'srv__tool', arguments: {} });
  out.invokeSkill = await timed({ name: 'invoke_skill', arguments: { name: process.env.BENCH_SKILL ?? 'bench-skill', arguments: 'x' } });
}
out.errors = errors;
out.stderr = stderr.join('');
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
