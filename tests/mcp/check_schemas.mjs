// Checks tool input schemas the way agent clients do before they offer a tool:
//   node check_schemas.mjs http <url>     the tools the endpoint lists (official MCP client)
//   node check_schemas.mjs file <tools>   a JSON list of {name, inputSchema}
// Each schema must compile as JSON Schema draft 2020-12 (ajv, strict) and keep the rules VS Code's
// agent mode applies: the root an object, every array with `items`, every object with `properties`,
// every property with a `type` (a nullable value as a type list or as anyOf of schemas that each
// keep these rules). Prints one line "RESULT <json>": the number of tools and the problems found.
import { readFileSync } from "node:fs";
import Ajv2020 from "ajv/dist/2020.js";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StreamableHTTPClientTransport } from "@modelcontextprotocol/sdk/client/streamableHttp.js";

const [mode, where] = process.argv.slice(2);
let tools;
if (mode === "http") {
  const client = new Client({ name: "tessaryn-schema-check", version: "1.0.0" });
  await client.connect(new StreamableHTTPClientTransport(new URL(where)));
  tools = (await client.listTools()).tools;
  await client.close();
} else {
  tools = JSON.parse(readFileSync(where, "utf8"));
}

const ajv = new Ajv2020({ strict: true, allErrors: true });

function typed(schema) {
  if (schema.type !== undefined) return true;
  const branches = schema.anyOf ?? schema.oneOf;
  return Array.isArray(branches) && branches.length > 0 && branches.every((b) => typed(b));
}

function rules(schema, at, problems) {
  if (schema === null || typeof schema !== "object") return;
  const types = Array.isArray(schema.type) ? schema.type : [schema.type];
  if (types.includes("array") && !schema.items) problems.push(`${at}: array type must have items`);
  if (types.includes("object") && !schema.properties) problems.push(`${at}: object type must have properties`);
  for (const [name, property] of Object.entries(schema.properties ?? {})) {
    if (!typed(property)) problems.push(`${at}.${name}: property must have a type`);
    rules(property, `${at}.${name}`, problems);
  }
  if (schema.items) rules(schema.items, `${at}[]`, problems);
  for (const key of ["anyOf", "oneOf", "allOf"])
    (schema[key] ?? []).forEach((branch, i) => rules(branch, `${at}.${key}[${i}]`, problems));
}

const problems = [];
for (const tool of tools) {
  const schema = tool.inputSchema;
  if (!schema || schema.type !== "object") {
    problems.push(`${tool.name}: the input schema must be an object schema`);
    continue;
  }
  try {
    ajv.compile(schema);
  } catch (err) {
    problems.push(`${tool.name}: not valid JSON Schema 2020-12: ${err.message}`);
  }
  rules(schema, tool.name, problems);
}
console.log("RESULT " + JSON.stringify({ tools: tools.length, problems }));
