// Writes src/generated/commands.ts from apps/desktop/commands.json: one typed wrapper per native
// command, so the page can never call a name or key the native table does not know.
import { mkdirSync, readFileSync, writeFileSync, existsSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";
import { loadCommandTable } from "../../scripts/command-table.mjs";

const here = dirname(fileURLToPath(import.meta.url));
const outPath = join(here, "..", "src", "generated", "commands.ts");
const table = loadCommandTable(undefined, "gen-commands");

const SCALARS = {
  text: "string",
  bool: "boolean",
  u8: "number",
  u32: "number",
  u64: "number",
  count: "number",
  i64: "number",
  number: "number",
  "list<text>": "readonly string[]",
  secret: "string",
};

const tsType = (type) => (type in SCALARS ? SCALARS[type] : type);

const camel = (name) => name.replace(/_([a-z0-9])/g, (_, c) => c.toUpperCase());

const out = [];
out.push("// Generated from apps/desktop/commands.json by scripts/gen-commands.mjs. Do not edit.");
out.push('import { invoke } from "../bridge";');
out.push("");
out.push(`export const WINDOW_LABELS = ${JSON.stringify(table.windows)} as const;`);
out.push("export type WindowLabel = (typeof WINDOW_LABELS)[number];");
out.push("");

for (const [name, def] of Object.entries(table.types)) {
  if (def.kind === "record") {
    const fields = def.fields.map((f) => `  ${f.key}: ${tsType(f.type)};`);
    out.push(`export interface ${name} {`, ...fields, "}");
  } else if (def.kind === "variant") {
    out.push(`export type ${name} = ${def.values.map((v) => JSON.stringify(v)).join(" | ")};`);
  } else if (def.kind === "tagged") {
    const arms = Object.entries(def.variants).map(([tag, fields]) => {
      const rest = fields.map((f) => ` ${f.key}: ${tsType(f.type)};`).join("");
      return `  | { ${def.tag}: ${JSON.stringify(tag)};${rest} }`;
    });
    out.push(`export type ${name} =`, ...arms.map((a, i) => (i === arms.length - 1 ? `${a};` : a)));
  }
  out.push("");
}

out.push("export interface CommandSpec {");
out.push("  readonly args: readonly string[];");
out.push(`  readonly call: ${Object.keys(table.calls).map((k) => JSON.stringify(k)).join(" | ")};`);
out.push("  readonly windows: readonly WindowLabel[];");
out.push("}");
out.push("");
out.push("export const COMMANDS = {");
for (const c of table.commands) {
  out.push(
    `  ${c.name}: { args: ${JSON.stringify(c.args.map((a) => a.key))}, call: ${JSON.stringify(c.call)}, windows: ${JSON.stringify(c.windows)} },`,
  );
}
out.push("} as const satisfies Record<string, CommandSpec>;");
out.push("export type CommandName = keyof typeof COMMANDS;");
out.push("");

for (const c of table.commands) {
  const params = c.args.map((a) => {
    let t = tsType(a.type);
    if (a.optional) t = `${t} | null`;
    if ("pageDefault" in a) return `${a.key}: ${t} = ${JSON.stringify(a.pageDefault)}`;
    return `${a.key}: ${t}`;
  });
  const body = c.args.length ? `{ ${c.args.map((a) => a.key).join(", ")} }` : "{}";
  out.push(
    `export function ${camel(c.name)}<T = unknown>(${params.join(", ")}): Promise<T> {`,
    `  return invoke<T>(${JSON.stringify(c.name)}, ${body});`,
    "}",
    "",
  );
}

const text = out.join("\n");
mkdirSync(dirname(outPath), { recursive: true });
if (!existsSync(outPath) || readFileSync(outPath, "utf8") !== text) writeFileSync(outPath, text);
