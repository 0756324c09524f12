// Fails on an include that runs upward between the layers of the application's sources:
//   base      bridge/, runtime/, privacy/, toolkit.hpp: what everything else builds on
//   ground    app/: the context, state and windows every feature uses
//   features  every other folder
//   start     start/, main.cpp and the toolkit's windows (windows/, desktop/), which wire the rest
// A file may include its own layer and those below; only the start includes the features whole.
//   node check-includes.mjs <source folder>
import { readdirSync, readFileSync, statSync } from "node:fs";
import { join, relative, sep } from "node:path";

const layers = ["base", "ground", "features", "start"];
const named = new Map([
  ["bridge", "base"],
  ["runtime", "base"],
  ["privacy", "base"],
  ["toolkit.hpp", "base"],
  ["app", "ground"],
  ["start", "start"],
  ["windows", "start"],
  ["desktop", "start"],
  ["main.cpp", "start"],
]);
const layerOf = (first) => layers.indexOf(named.get(first) ?? "features");

const [root] = process.argv.slice(2);
if (!root) {
  console.error("usage: check-includes.mjs <source folder>");
  process.exit(2);
}

function walk(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const sources = walk(root)
  .filter((path) => /\.(c|cc|cpp|h|hpp|inc)$/.test(path))
  .sort();
const known = new Set(readdirSync(root));
const upward = [];
for (const path of sources) {
  const name = relative(root, path).split(sep).join("/");
  const from = layerOf(name.split("/")[0]);
  readFileSync(path, "utf8")
    .split("\n")
    .forEach((line, at) => {
      const include = /^\s*#\s*include\s*"([^"]+)"/.exec(line);
      if (!include) return;
      const first = include[1].split("/")[0];
      // Generated headers live under the same folder names in the build folder.
      if (!known.has(first) && !named.has(first)) return;
      const to = layerOf(first);
      if (to > from)
        upward.push(`${name}:${at + 1}: ${layers[from]} includes ${layers[to]}: ${include[1]}`);
    });
}
if (upward.length > 0) {
  console.error(`${upward.length} include(s) run upward:\n${upward.join("\n")}`);
  process.exit(1);
}
console.log(`${sources.length} files, no include runs upward`);
