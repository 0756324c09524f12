// Reads apps/desktop/commands.json and refuses a table that either generator could turn into a
// wrapper, a decoder or a permission that disagrees with the others.
import { readFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

export const defaultTablePath = join(dirname(fileURLToPath(import.meta.url)), "..", "commands.json");

const IDENT = /^[a-z][a-z0-9_]*$/;
const KEY = /^[a-z][A-Za-z0-9]*$/;
const TYPE_NAME = /^[A-Z][A-Za-z0-9]*$/;
const WORD = /^[a-z][A-Za-z0-9]*$/;
const GROUP = /^[a-z][a-z0-9]*$/;

export function loadCommandTable(path = defaultTablePath, tool = "commands") {
  const fail = (message) => {
    console.error(`${tool}: ${message}`);
    process.exit(1);
  };
  const table = JSON.parse(readFileSync(path, "utf8"));
  const known = (type) => type in table.scalars || type in table.types;

  if (new Set(table.windows).size !== table.windows.length) fail("duplicate window label");
  for (const w of table.windows) if (!IDENT.test(w)) fail(`bad window label ${w}`);

  const checkFields = (owner, fields) => {
    const keys = new Set();
    for (const f of fields) {
      if (!KEY.test(f.key)) fail(`bad field ${f.key} of ${owner}`);
      if (keys.has(f.key)) fail(`duplicate field ${f.key} of ${owner}`);
      keys.add(f.key);
      if (!known(f.type)) fail(`unknown type ${f.type} of ${owner}.${f.key}`);
    }
  };
  for (const [name, def] of Object.entries(table.types)) {
    if (!TYPE_NAME.test(name)) fail(`bad type name ${name}`);
    if (def.kind === "record") {
      checkFields(name, def.fields);
    } else if (def.kind === "variant") {
      if (def.values.length === 0 || new Set(def.values).size !== def.values.length) fail(`bad values of ${name}`);
      for (const v of def.values) if (!WORD.test(v)) fail(`bad value ${v} of ${name}`);
    } else if (def.kind === "tagged") {
      if (!KEY.test(def.tag)) fail(`bad tag of ${name}`);
      for (const [tag, fields] of Object.entries(def.variants)) {
        if (!WORD.test(tag)) fail(`bad variant ${tag} of ${name}`);
        checkFields(`${name}.${tag}`, fields);
        if (fields.some((f) => f.key === def.tag)) fail(`variant ${tag} of ${name} repeats its tag`);
      }
    } else {
      fail(`unknown kind of type ${name}`);
    }
  }

  const seen = new Set();
  let previous = "";
  for (const c of table.commands) {
    if (!IDENT.test(c.name)) fail(`bad command name ${c.name}`);
    if (seen.has(c.name)) fail(`duplicate command ${c.name}`);
    if (c.name < previous) fail(`commands out of order at ${c.name}`);
    seen.add(c.name);
    previous = c.name;
    if (!(c.call in table.calls)) fail(`bad call kind for ${c.name}`);
    if (typeof c.group !== "string" || !GROUP.test(c.group)) fail(`bad group for ${c.name}`);
    if (c.windows.length === 0) fail(`no window may call ${c.name}`);
    for (const w of c.windows) if (!table.windows.includes(w)) fail(`unknown window ${w} for ${c.name}`);
    checkFields(c.name, c.args);
  }
  return table;
}
