// Embeds the built page into the executable: every file under the page's dist folder becomes one
// brotli stream in a C++ table sorted by key. The output is rewritten only when its text changed.
//   node embed-page.mjs <dist folder> <output .cpp>
import { existsSync, readdirSync, readFileSync, statSync, writeFileSync } from "node:fs";
import { join, relative, sep } from "node:path";
import { brotliCompressSync, constants } from "node:zlib";

const [dist, output] = process.argv.slice(2);
if (!dist || !output) {
  console.error("usage: embed-page.mjs <dist folder> <output .cpp>");
  process.exit(2);
}
if (!existsSync(join(dist, "index.html"))) {
  console.error(
    `error: the built page is missing (${join(dist, "index.html")}).\n` +
      "Build it first: cd apps/desktop/page && npm ci && npm run build (scripts/test and scripts/run do this).",
  );
  process.exit(1);
}

function walk(folder) {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    return statSync(path).isDirectory() ? walk(path) : [path];
  });
}

const files = walk(dist)
  .map((path) => ({ key: "/" + relative(dist, path).split(sep).join("/"), path }))
  .sort((a, b) => (Buffer.from(a.key) < Buffer.from(b.key) ? -1 : 1));

const lines = [
  "// Generated from the built page by apps/desktop/scripts/embed-page.mjs. Do not edit.",
  '#include "bridge/page_assets.hpp"',
  "",
  "#include <array>",
  "",
  "namespace fennu::desktop::bridge {",
  "",
  "namespace {",
  "",
];
files.forEach((file, i) => {
  const packed = brotliCompressSync(readFileSync(file.path), {
    params: { [constants.BROTLI_PARAM_QUALITY]: 11 },
  });
  const rows = [];
  for (let at = 0; at < packed.length; at += 24) rows.push("    " + [...packed.subarray(at, at + 24)].join(",") + ",");
  lines.push(`constexpr uint8_t k_file_${i}[] = {`, ...rows, "};");
});
lines.push(
  "",
  `constexpr std::array<EmbeddedFile, ${files.length}> kFiles = {{`,
  ...files.map((file, i) => `    {${JSON.stringify(file.key)}, k_file_${i}},`),
  "}};",
  "",
  "}  // namespace",
  "",
  "std::span<const EmbeddedFile> embedded_page() {",
  "    return kFiles;",
  "}",
  "",
  "}  // namespace fennu::desktop::bridge",
  "",
);
const text = lines.join("\n");
if (!existsSync(output) || readFileSync(output, "utf8") !== text) writeFileSync(output, text);
