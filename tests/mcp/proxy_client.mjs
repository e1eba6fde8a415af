// Drives the MCP proxy script with the official MCP client over standard input and output:
//   node proxy_client.mjs <python> <proxy script>
// Prints one line "RESULT <json>" with the server's name and the tools it lists, then closes the client.
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const [python, script] = process.argv.slice(2);
const transport = new StdioClientTransport({ command: python, args: [script], stderr: "inherit" });
const client = new Client({ name: "tessaryn-proxy-test", version: "1.0.0" });
await client.connect(transport);
const listed = await client.listTools();
console.log(
  "RESULT " +
    JSON.stringify({ server: client.getServerVersion(), tools: listed.tools.map((tool) => tool.name) }),
);
await client.close();
