import { readFileSync } from "node:fs";
import { join } from "node:path";
import { describe, expect, it } from "vitest";
import * as client from "../src/client";
import { setPlatform } from "../src/platform";
import { COMMANDS, WINDOW_LABELS } from "../src/generated/commands";
import { stubNative } from "./stub";

interface TableArg {
  key: string;
  type: string;
  optional?: boolean;
  pageDefault?: unknown;
}
interface TableCommand {
  name: string;
  args: TableArg[];
  call: string;
  windows: string[];
}
const table = JSON.parse(readFileSync(join(__dirname, "..", "..", "commands.json"), "utf8")) as {
  commands: TableCommand[];
  types: Record<string, unknown>;
};

const camel = (name: string): string => name.replace(/_([a-z0-9])/g, (_, c: string) => c.toUpperCase());
type Wrapper = (...args: unknown[]) => Promise<unknown>;
const wrapper = (name: string): Wrapper => (client as unknown as Record<string, Wrapper>)[camel(name)]!;

describe("command table", () => {
  it("lists 108 commands, 57 with arguments, each with one window set", () => {
    expect(table.commands).toHaveLength(108);
    expect(new Set(table.commands.map((c) => c.name)).size).toBe(108);
    expect(table.commands.filter((c) => c.args.length > 0)).toHaveLength(57);
    expect(Object.keys(COMMANDS)).toEqual(table.commands.map((c) => c.name));
  });

  it("gives each window exactly its commands", () => {
    const byWindow = Object.fromEntries(WINDOW_LABELS.map((w) => [w, table.commands.filter((c) => c.windows.includes(w)).map((c) => c.name)]));
    expect(Object.fromEntries(Object.entries(byWindow).map(([w, l]) => [w, l.length]))).toEqual({
      main: 97,
      quick: 6,
      recorder: 5,
      capture: 3,
      toast: 2,
      about: 2,
    });
    expect(byWindow.quick!.sort()).toEqual(
      ["app_status", "search_memories", "set_text_zoom", "hide_quick_search", "open_from_quick_search", "open_search_settings_in_main"].sort(),
    );
    expect(byWindow.about!.sort()).toEqual(["about_info", "start_window_drag"]);
    expect(table.commands.filter((c) => c.windows.length === 1 && c.windows[0] === "main")).toHaveLength(90);
    for (const onlySmall of ["about_info", "hide_quick_search", "open_from_quick_search", "capture_state", "toast_state", "recorder_state", "close_recorder"]) {
      expect(byWindow.main).not.toContain(onlySmall);
    }
  });

  it.each([
    ["search_memories", "query text, limit u32, range DateRange?, matchCase bool?"],
    ["timeline", "filter TimelineFilter, after TimelineCursor?"],
    ["chat_send", "chat u64?, answer u64?, text text"],
    ["chat_state", "chat u64, turn count"],
    ["make_document", "chat u64?, answer u64?, kind DocKind, format DocFormat?, labels DocLabels"],
    ["set_keep_chats", "on bool, confirm Confirm?"],
    ["chat_delete", "id text, confirm Confirm"],
    ["set_shortcut", "action ShortcutAction, shortcut text?"],
    ["finish_capture", "choice Choice"],
    ["save_recovery_kit", "key secret, text KitText"],
    ["recent_memories", "ids list<text>"],
    ["cancel_model_download", "feature text"],
    ["model_status", "feature text"],
    ["set_text_zoom", "scale number"],
    ["remove_excluded_app", "bundleId text"],
  ])("%s takes %s", (name, shape) => {
    const command = table.commands.find((c) => c.name === name)!;
    expect(command.args.map((a) => `${a.key} ${a.type}${a.optional ? "?" : ""}`).join(", ")).toBe(shape);
    for (const a of command.args) if (!(a.type in table.types) && !a.type.match(/^(text|secret|bool|u32|u64|count|number|list<text>)$/)) throw new Error(a.type);
  });
});

describe("wrappers", () => {
  it("call every command by its name with exactly the table's keys", async () => {
    const calls = stubNative();
    for (const command of table.commands) {
      const fn = wrapper(command.name);
      expect(fn, command.name).toBeTypeOf("function");
      const values = command.args.map((a, i) => `v${i}`);
      await fn(...values).catch(() => {});
      const call = calls.at(-1)!;
      expect(call.name).toBe(command.name);
      expect(call.args).toEqual(Object.fromEntries(command.args.map((a, i) => [a.key, `v${i}`])));
    }
    expect(calls).toHaveLength(108);
  });

  it("send an empty object for commands without arguments", async () => {
    const calls = stubNative();
    await client.appStatus();
    await client.chatClear();
    expect(calls.map((c) => c.args)).toEqual([{}, {}]);
  });

  it("fill the search defaults and send optional arguments as null", async () => {
    const calls = stubNative();
    await client.searchMemories("invoice");
    await client.searchMemories("invoice", 5);
    await client.ask("why?", "why?");
    await client.setKeepChats(false, null);
    expect(calls.map((c) => c.args)).toEqual([
      { query: "invoice", limit: 20, range: null, matchCase: false },
      { query: "invoice", limit: 5, range: null, matchCase: false },
      { question: "why?", search: "why?", matchCase: false },
      { on: false, confirm: null },
    ]);
  });

  it("pass refusals through unchanged", async () => {
    stubNative({}, "quick");
    await expect(client.memoryView("x")).rejects.toThrow("Command memory_view not allowed by ACL");
    await expect(client.searchMemories("x")).resolves.toBeNull();
  });
});

describe("menu texts and scheme URLs", () => {
  it("push the 38 application-menu texts, then the 9 tray texts", async () => {
    const calls = stubNative({ set_app_menu: true, set_menu_text: true });
    await client.pushMenuTexts();
    expect(calls.map((c) => c.name)).toEqual(["set_app_menu", "set_menu_text"]);
    const app = calls[0]!.args.text as Record<string, string>;
    expect(Object.keys(app)).toHaveLength(38);
    expect(app.sidebar).toBe("Hide Sidebar");
    // Full Screen and Maximize name what they do for the window already in that state.
    expect([app.fullScreen, app.exitFullScreen]).toEqual(["Enter Full Screen", "Exit Full Screen"]);
    expect(app.support).toBe("Fennu Support");
    expect(calls[1]!.args.text).toEqual({
      open: "Open Fennu",
      quickSearch: "Quick Search",
      captureRegion: "Capture Part of the Screen",
      captureWindow: "Capture a Window or the Screen",
      voiceNote: "New Voice Note",
      privacyMode: "Privacy Mode",
      quit: "Quit Fennu",
      tooltip: "Fennu",
      tooltipPaused: "Fennu — Privacy Mode is on",
    });
  });

  it("name the Zoom entry as Linux does, for a window maximised too", async () => {
    setPlatform("linux");
    const calls = stubNative();
    await client.pushAppMenuTexts();
    const text = calls[0]!.args.text as Record<string, string>;
    expect([text.zoom, text.unzoom]).toEqual(["Maximize", "Unmaximize"]);
  });

  it("name the Sidebar entry after what it will do once the sidebar is collapsed", async () => {
    const calls = stubNative();
    localStorage.setItem("fennu.sidebarCollapsed", "1");
    await client.pushAppMenuTexts();
    expect(calls).toHaveLength(1);
    expect((calls[0]!.args.text as Record<string, string>).sidebar).toBe("Show Sidebar");
  });

  it("ignore a failed menu push", async () => {
    stubNative({ set_app_menu: new Error("boom"), set_menu_text: new Error("boom") });
    await expect(client.pushMenuTexts()).resolves.toBeUndefined();
  });

  it("percent-encode ids in scheme URLs", () => {
    expect(client.resourceUrl("0b9c-1", "fennu-thumb")).toBe("fennu-thumb://localhost/0b9c-1");
    expect(client.resourceUrl("a b/c?d#é", "fennu-media")).toBe("fennu-media://localhost/a%20b%2Fc%3Fd%23%C3%A9");
    expect(client.resourceUrl("frame", "fennu-capture", { n: 7 })).toBe("fennu-capture://localhost/frame?n=7");
  });

  it("build export names and document labels from the catalogue", () => {
    const names = client.exportNames(new Date(2026, 2, 9, 15).getTime());
    expect(names.folder).toBe("Fennu Export 2026-03-09");
    expect(names.untitled).toBe("Untitled");
    expect(client.docLabels()).toEqual({ sources: "Sources", name: "Document" });
  });
});
