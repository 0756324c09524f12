// Writes the native side of apps/desktop/commands.json into the build folder: the dispatch table
// with the windows allowed to call each command, the isolation allow-list, and the argument
// records with their decoders. Usage: node gen-native.mjs <commands.json> <output folder>
import { existsSync, mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { join } from "node:path";
import { loadCommandTable } from "./command-table.mjs";

const [tablePath, outDir] = process.argv.slice(2);
if (!tablePath || !outDir) {
  console.error("usage: gen-native.mjs <commands.json> <output folder>");
  process.exit(2);
}
const table = loadCommandTable(tablePath, "gen-native");
const fail = (message) => {
  console.error(`gen-native: ${message}`);
  process.exit(1);
};

const CPP_KEYWORDS = new Set(
  ("alignas alignof and and_eq asm auto bitand bitor bool break case catch char char8_t char16_t " +
    "char32_t class compl concept const consteval constexpr constinit const_cast continue co_await " +
    "co_return co_yield decltype default delete do double dynamic_cast else enum explicit export " +
    "extern false float for friend goto if inline int long mutable namespace new noexcept not not_eq " +
    "nullptr operator or or_eq private protected public register reinterpret_cast requires return " +
    "short signed sizeof static static_assert static_cast struct switch template this thread_local " +
    "throw true try typedef typeid typename union unsigned using virtual void volatile wchar_t while " +
    "xor xor_eq decode command").split(" "),
);
const ident = (name, what) => {
  if (CPP_KEYWORDS.has(name)) fail(`${what} ${name} is a reserved word in C++`);
  return name;
};
const snake = (key) => ident(key.replace(/[A-Z]/g, (c) => `_${c.toLowerCase()}`), "field");
const pascal = (name) => name.replace(/(^|_)([a-z0-9])/g, (_, __, c) => c.toUpperCase());
const upperFirst = (word) => word[0].toUpperCase() + word.slice(1);
const readerOf = (typeName) => `read_${pascal(typeName).replace(/[A-Z]/g, (c, i) => (i ? "_" : "") + c.toLowerCase())}`;
const str = (text) => JSON.stringify(text);

const SCALARS = {
  text: { cpp: "std::string", read: "decode::read_text" },
  bool: { cpp: "bool", read: "decode::read_bool" },
  u8: { cpp: "uint8_t", read: "decode::read_u8" },
  u32: { cpp: "uint32_t", read: "decode::read_u32" },
  u64: { cpp: "uint64_t", read: "decode::read_u64" },
  count: { cpp: "std::size_t", read: "decode::read_count" },
  i64: { cpp: "int64_t", read: "decode::read_i64" },
  number: { cpp: "double", read: "decode::read_number" },
  "list<text>": { cpp: "std::vector<std::string>", read: "decode::read_texts" },
  secret: { cpp: "base::SecretBuffer", read: "decode::read_secret" },
};
for (const scalar of Object.keys(table.scalars)) if (!(scalar in SCALARS)) fail(`no native form for ${scalar}`);
const cppType = (type) => (type in SCALARS ? SCALARS[type].cpp : type);
const readFn = (type) => (type in SCALARS ? SCALARS[type].read : readerOf(type));
const fieldDecl = (f) => {
  const t = cppType(f.type);
  return `    ${f.optional ? `std::optional<${t}>` : t} ${snake(f.key)}{};`;
};

const keysArray = (name, keys) =>
  `constexpr std::string_view ${name}[] = {${keys.map(str).join(", ")}};`;

const CALL_KINDS = Object.keys(table.calls);
const commandCount = table.commands.length;
if (table.windows.length > 8) fail("more windows than a window set holds");

// ---- command_table.hpp / .cpp --------------------------------------------------------------

const tableHpp = [];
tableHpp.push(
  "// Generated from apps/desktop/commands.json by apps/desktop/scripts/gen-native.mjs. Do not edit.",
  "#pragma once",
  "",
  "#include <array>",
  "#include <cstddef>",
  "#include <cstdint>",
  "#include <optional>",
  "#include <span>",
  "#include <string_view>",
  "",
  "namespace fennu::desktop::bridge {",
  "",
  "// The windows that show the page, each known by its label.",
  `enum class Window : uint8_t { ${table.windows.join(", ")} };`,
  `inline constexpr std::size_t kWindowCount = ${table.windows.length};`,
  "std::string_view window_label(Window window);",
  "// The window of that exact label; none for any other label, which may call nothing.",
  "std::optional<Window> window_from_label(std::string_view label);",
  "",
  "struct WindowSet {",
  "    uint8_t bits = 0;",
  "    constexpr bool contains(Window window) const {",
  "        return (bits >> static_cast<unsigned>(window)) & 1u;",
  "    }",
  "};",
  "",
  "// Where a command's body runs.",
  `enum class CallKind : uint8_t { ${CALL_KINDS.join(", ")} };`,
  "std::string_view call_kind_name(CallKind kind);",
  "",
  "// Every command the page may call, in the table's order (sorted by name).",
  "enum class Command : uint8_t {",
  ...table.commands.map((c) => `    ${ident(c.name, "command")},`),
  "};",
  `inline constexpr std::size_t kCommandCount = ${commandCount};`,
  "",
  "// One argument as the table writes it: its key, its type's name and whether it may be absent.",
  "struct ArgInfo {",
  "    std::string_view key;",
  "    std::string_view type;",
  "    bool optional;",
  "};",
  "",
  "struct CommandInfo {",
  "    Command id;",
  "    std::string_view name;",
  "    CallKind call;",
  "    std::string_view group;  // the feature folder that owns the body",
  "    WindowSet windows;       // the windows allowed to call it",
  "    std::span<const ArgInfo> args;",
  "};",
  "",
  "const std::array<CommandInfo, kCommandCount>& command_table();",
  "const CommandInfo& command_info(Command command);",
  "// The command of exactly that name (case matters, no prefixes).",
  "std::optional<Command> find_command(std::string_view name);",
  "",
  "// The command names as a JSON array, for the page-side filter that refuses any other name.",
  "std::string_view isolation_allow_list();",
  "",
  "}  // namespace fennu::desktop::bridge",
  "",
);

const tableCpp = [];
tableCpp.push(
  "// Generated from apps/desktop/commands.json by apps/desktop/scripts/gen-native.mjs. Do not edit.",
  '#include "bridge/command_table.hpp"',
  "",
  "#include <algorithm>",
  "",
  "namespace fennu::desktop::bridge {",
  "",
  "namespace {",
  "",
  keysArray("kWindowLabels", table.windows),
  keysArray("kCallKindNames", CALL_KINDS),
  "",
);
for (const c of table.commands) {
  if (c.args.length === 0) continue;
  const rows = c.args.map((a) => `{${str(a.key)}, ${str(a.type)}, ${a.optional ? "true" : "false"}}`);
  tableCpp.push(`constexpr ArgInfo k_${c.name}_args[] = {${rows.join(", ")}};`);
}
tableCpp.push("", "constexpr std::array<CommandInfo, kCommandCount> kTable = {{");
for (const c of table.commands) {
  const bits = c.windows.reduce((b, w) => b | (1 << table.windows.indexOf(w)), 0);
  const args = c.args.length ? `k_${c.name}_args` : "std::span<const ArgInfo>{}";
  tableCpp.push(
    `    {Command::${c.name}, ${str(c.name)}, CallKind::${c.call}, ${str(c.group)}, WindowSet{0x${bits.toString(16).padStart(2, "0")}}, ${args}},`,
  );
}
tableCpp.push(
  "}};",
  "",
  "}  // namespace",
  "",
  "std::string_view window_label(Window window) {",
  "    return kWindowLabels[static_cast<std::size_t>(window)];",
  "}",
  "",
  "std::optional<Window> window_from_label(std::string_view label) {",
  "    for (std::size_t i = 0; i < kWindowCount; ++i)",
  "        if (kWindowLabels[i] == label) return static_cast<Window>(i);",
  "    return std::nullopt;",
  "}",
  "",
  "std::string_view call_kind_name(CallKind kind) {",
  "    return kCallKindNames[static_cast<std::size_t>(kind)];",
  "}",
  "",
  "const std::array<CommandInfo, kCommandCount>& command_table() {",
  "    return kTable;",
  "}",
  "",
  "const CommandInfo& command_info(Command command) {",
  "    return kTable[static_cast<std::size_t>(command)];",
  "}",
  "",
  "std::optional<Command> find_command(std::string_view name) {",
  "    auto it = std::lower_bound(kTable.begin(), kTable.end(), name,",
  "                               [](const CommandInfo& c, std::string_view n) { return c.name < n; });",
  "    if (it == kTable.end() || it->name != name) return std::nullopt;",
  "    return it->id;",
  "}",
  "",
  "std::string_view isolation_allow_list() {",
  `    return ${str(JSON.stringify(table.commands.map((c) => c.name)))};`,
  "}",
  "",
  "}  // namespace fennu::desktop::bridge",
  "",
);

// ---- command_args.hpp / .cpp ---------------------------------------------------------------

const argsHpp = [];
const argsCpp = [];
argsHpp.push(
  "// Generated from apps/desktop/commands.json by apps/desktop/scripts/gen-native.mjs. Do not edit.",
  "// The argument records of every command and their decoders.",
  "#pragma once",
  "",
  "#include <cstddef>",
  "#include <cstdint>",
  "#include <nlohmann/json.hpp>",
  "#include <optional>",
  "#include <string>",
  "#include <string_view>",
  "#include <variant>",
  "#include <vector>",
  "",
  '#include "bridge/command_table.hpp"',
  '#include "bridge/decode.hpp"',
  '#include "fennu/base/secret.hpp"',
  "",
  "namespace fennu::desktop::bridge {",
  "",
);
argsCpp.push(
  "// Generated from apps/desktop/commands.json by apps/desktop/scripts/gen-native.mjs. Do not edit.",
  '#include "bridge/command_args.hpp"',
  "",
  "namespace fennu::desktop::bridge {",
  "",
  "namespace {",
  "",
  "template <typename T>",
  "decode::Result<T> fail(std::string detail) {",
  "    return std::unexpected(std::move(detail));",
  "}",
  "",
);

// Readers are declared first so that a record may hold any named type; a type that no command
// uses keeps its reader (and its names) for the bodies.
for (const name of Object.keys(table.types)) argsCpp.push(`[[maybe_unused]] decode::Result<${name}> ${readerOf(name)}(const nlohmann::json& value);`);
argsCpp.push("");

const recordBody = (owner, result, fields, arrays, indent) => {
  if (fields.length === 0) return [];
  const keysName = `k${owner.replace(/[^A-Za-z0-9]/g, "")}Keys`;
  const lines = [
    `${indent}static ${keysArray(keysName, fields.map((f) => f.key))}`,
    `${indent}decode::RecordReader fields(value, ${str(owner)}, ${keysName}, ${arrays});`,
  ];
  fields.forEach((f, i) => {
    if (f.optional) fail(`optional field ${f.key} of ${owner}: only arguments may be optional`);
    lines.push(`${indent}if (auto e = fields.take(${i}, out.${snake(f.key)}, ${readFn(f.type)})) return fail<${result}>(std::move(*e));`);
  });
  lines.push(`${indent}if (auto e = fields.finish()) return fail<${result}>(std::move(*e));`);
  return lines;
};

const variantNames = [];
for (const [name, def] of Object.entries(table.types)) {
  ident(name, "type");
  if (def.kind === "record") {
    argsHpp.push(`struct ${name} {`, ...def.fields.map(fieldDecl), `    bool operator==(const ${name}&) const = default;`, "};", "");
    argsCpp.push(`decode::Result<${name}> ${readerOf(name)}(const nlohmann::json& value) {`, `    ${name} out;`);
    argsCpp.push(...recordBody(name, name, def.fields, "true", "    "));
    argsCpp.push("    return out;", "}", "");
  } else if (def.kind === "variant") {
    variantNames.push(name);
    argsHpp.push(`enum class ${name} : uint8_t { ${def.values.map((v) => ident(v, "value")).join(", ")} };`);
    argsHpp.push(`std::string_view name_of(${name} value);`, "");
    argsCpp.push(keysArray(`k${name}Names`, def.values));
    argsCpp.push(`decode::Result<${name}> ${readerOf(name)}(const nlohmann::json& value) {`);
    argsCpp.push(`    auto index = decode::read_variant(value, ${str(name)}, k${name}Names);`);
    argsCpp.push(`    if (!index) return fail<${name}>(std::move(index.error()));`);
    argsCpp.push(`    return static_cast<${name}>(*index);`, "}", "");
  } else {
    const tags = Object.keys(def.variants);
    const structs = tags.map((t) => ident(upperFirst(t), "variant"));
    argsHpp.push(`struct ${name} {`);
    tags.forEach((tag, i) => {
      argsHpp.push(`    struct ${structs[i]} {`, ...def.variants[tag].map((f) => `    ${fieldDecl(f)}`));
      argsHpp.push(`        bool operator==(const ${structs[i]}&) const = default;`, "    };");
    });
    argsHpp.push(`    std::variant<${structs.join(", ")}> value;`, `    bool operator==(const ${name}&) const = default;`, "};", "");
    argsCpp.push(keysArray(`k${name}Tags`, tags));
    argsCpp.push(`decode::Result<${name}> ${readerOf(name)}(const nlohmann::json& value) {`);
    argsCpp.push(`    auto tag = decode::read_tag(value, ${str(name)}, ${str(def.tag)}, k${name}Tags);`);
    argsCpp.push(`    if (!tag) return fail<${name}>(std::move(tag.error()));`);
    argsCpp.push("    switch (*tag) {");
    tags.forEach((tag, i) => {
      argsCpp.push(`        case ${i}: {`, `            ${name}::${structs[i]} out;`);
      argsCpp.push(...recordBody(`${name}::${tag}`, name, def.variants[tag], "false", "            "));
      argsCpp.push(`            return ${name}{std::move(out)};`, "        }");
    });
    argsCpp.push("    }", `    return fail<${name}>("unknown variant");`, "}", "");
  }
}
argsCpp.push("}  // namespace", "");
for (const name of variantNames) {
  argsCpp.push(`std::string_view name_of(${name} value) {`, `    return k${name}Names[static_cast<std::size_t>(value)];`, "}", "");
}

argsHpp.push("// The decoded arguments of each command, in the body's parameter order.", "namespace args {", "");
for (const c of table.commands) {
  const name = pascal(c.name);
  argsHpp.push(`struct ${name} {`, `    static constexpr Command command = Command::${c.name};`, ...c.args.map(fieldDecl));
  argsHpp.push("    // The arguments, or the failure text that answers the call.");
  argsHpp.push(`    static decode::Result<${name}> decode(const nlohmann::json& args);`);
  argsHpp.push(`    bool operator==(const ${name}&) const = default;`, "};", "");

  argsCpp.push(`decode::Result<args::${name}> args::${name}::decode(const nlohmann::json& raw) {`);
  if (c.args.length === 0) {
    argsCpp.push("    (void)raw;", `    return ${name}{};`, "}", "");
    continue;
  }
  argsCpp.push(`    decode::ArgsReader reader(${str(c.name)}, raw);`, `    ${name} out;`);
  for (const a of c.args) {
    const how = a.optional ? "optional" : "required";
    argsCpp.push(`    if (auto e = reader.${how}(${str(a.key)}, out.${snake(a.key)}, ${readFn(a.type)})) return fail<${name}>(std::move(*e));`);
  }
  argsCpp.push("    return out;", "}", "");
}
argsHpp.push("}  // namespace args", "");
argsHpp.push("// The argument record of a command.", "template <Command C>", "struct ArgsFor;");
for (const c of table.commands) {
  argsHpp.push(`template <>`, `struct ArgsFor<Command::${c.name}> {`, `    using type = args::${pascal(c.name)};`, "};");
}
argsHpp.push("template <Command C>", "using ArgsOf = typename ArgsFor<C>::type;", "");
argsHpp.push("}  // namespace fennu::desktop::bridge", "");
argsCpp.push("}  // namespace fennu::desktop::bridge", "");

// ---- write only what changed, so the build does not recompile for nothing ------------------

const target = join(outDir, "bridge");
mkdirSync(target, { recursive: true });
const files = {
  "command_table.hpp": tableHpp,
  "command_table.cpp": tableCpp,
  "command_args.hpp": argsHpp,
  "command_args.cpp": argsCpp,
};
for (const [file, lines] of Object.entries(files)) {
  const path = join(target, file);
  const text = lines.join("\n");
  if (!existsSync(path) || readFileSync(path, "utf8") !== text) writeFileSync(path, text);
}
