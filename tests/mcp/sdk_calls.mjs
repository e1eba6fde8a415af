// Drives the MCP endpoint with the official MCP client, over HTTP or through the stdio proxy script:
//   node sdk_calls.mjs http <url> <calls.json> [bearer token]
//   node sdk_calls.mjs stdio <python> <proxy script> <calls.json>
// calls.json is a list of {"name", "arguments"}; a step {"signal": path} writes that file, a step
// {"waitFor": path} waits until the file exists (a test changes the world between two calls). Prints one line "RESULT <json>": the server's name and
// instructions, the tools it lists, each call's result (or the error it rejected with) and the
// Mcp-Session-Id headers seen on HTTP answers.
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, ...rest] = process.argv.slice(2);
const sessionIds = [];
let transport;
let callsFile;
if (mode === "http") {
  const [url, file, token] = rest;
  callsFile = file;
  const headers = token ? { Authorization: `Bearer ${token}` } : {};
  const recordingFetch = async (input, init) => {
    const res = await fetch(input, init);
    const id = res.headers.get("mcp-session-id");
    if (id) sessionIds.push(id);
    return res;
  };
  transport = new StreamableHTTPClientTransport(new URL(url), { requestInit: { headers }, fetch: recordingFetch });
} else {
  const [python, script, file] = rest;
  callsFile = file;
  transport = new StdioClientTransport({ command: python, args: [script], stderr: "inherit" });
}
const calls = JSON.parse(readFileSync(callsFile, "utf8"));
const out = { sessionIds };
try {
  const client = new Client({ name: "tessaryn-mcp-test", version: "1.0.0" });
  await client.connect(transport);
  out.server = client.getServerVersion();
  out.instructions = client.getInstructions();
  const listed = await client.listTools();
  out.tools = listed.tools;
  out.calls = [];
  for (const call of calls) {
    if (call.signal) {
      writeFileSync(call.signal, "ready");
      continue;
    }
    if (call.waitFor) {
      while (!existsSync(call.waitFor)) await new Promise((r) => setTimeout(r, 50));
      continue;
    }
    try {
      out.calls.push({ result: await client.callTool({ name: call.name, arguments: call.arguments ?? {} }) });
    } catch (err) {
      out.calls.push({ error: String(err?.message ?? err) });
    }
  }
  await client.close();
} catch (err) {
  out.connectError = String(err?.message ?? err);
}
console.log("RESULT " + JSON.stringify(out));
