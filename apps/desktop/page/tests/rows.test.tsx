import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { rebuildFormats } from "../src/i18n/format";
import { isMarkdownName, itemMetaLine, type Item, plainSnippet, ResultRow, Snippet, snippetParts, THUMBNAIL_RETRY_MS, titleParts } from "../src/ui/rows";
import { AnswerText, SourceList } from "../src/views/answer/AnswerPanel";
import { confirmForget } from "../src/views/detail/actions";
import { setTimeZone, stubNative } from "./stub";

const S = "\uE000";
const E = "\uE001";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

const base: Item = { id: "4f1c2a9e-0000-4000-8000-000000000001", sourceType: "image", capturedAt: Date.UTC(2026, 2, 9, 12) };

describe("plainSnippet", () => {
  it.each([
    ["## **Budget** review", "Budget review"],
    ["intro\n### Costs\nmore", "intro Costs more"],
    ["…  # Heading after an ellipsis", "…Heading after an ellipsis"],
    ["#hashtag stays", "#hashtag stays"],
    ["####### seven marks stay", "####### seven marks stay"],
    ["a __bold__ and ``code`` here", "a bold and code here"],
    ["snake\\_case and 5 \\* 3 \\(x\\) \\#1 \\\\ end", "snake_case and 5 * 3 (x) #1 \\ end"],
    ["  lots \t of\n\n space  ", "lots of space"],
    [`keeps ${S}marks${E} intact`, `keeps ${S}marks${E} intact`],
    ["see [the fennec](https://w.org/wiki/Fennec_(fox)) here", "see the fennec here"],
    ["x ** y ** z, a __ b __ c", "x ** y ** z, a __ b __ c"],
    ["a **b ** c", "a **b ** c"],
    ["***both*** and *a **b** c*", "both and a b c"],
  ])("%j reads %j in Markdown", (text, plain) => {
    expect(plainSnippet(text, true)).toBe(plain);
  });

  it("keeps a long run of marks around a word as it is, at once", () => {
    const stars = `${"*".repeat(4000)}a${"*".repeat(4000)}`;
    expect(plainSnippet(stars, true)).toBe(stars);
  });

  it.each([
    ["def __init__(self):\n    return 2**10", "def __init__(self): return 2**10"],
    ["# a comment\nrun `make` a\\.b \\_x", "# a comment run `make` a\\.b \\_x"],
    [`  ${S}__all__${E}\t= []  `, `${S}__all__${E} = []`],
  ])("%j reads %j in any other file", (text, plain) => {
    expect(plainSnippet(text, false)).toBe(plain);
  });
});

describe("snippet highlighting", () => {
  it.each([
    [`a ${S}b${E} c ${S}d${E}`, [["a ", false], ["b", true], [" c ", false], ["d", true]]],
    [`start ${S}unclosed to the end`, [["start ", false], ["unclosed to the end", true]]],
    [`stray${E} end mark`, [["stray end mark", false]]],
    [`${S}${E}empty`, [["empty", false]]],
  ] as const)("%j", (text, parts) => {
    expect(snippetParts(text).map((p) => [p.text, p.marked])).toEqual(parts);
  });

  it("shows the words without marks and clamps the lines", () => {
    act(() => render(<Snippet text={`## ${S}**Invoice**${E} 2024`} lines={7} markdown={true} />, root));
    const p = root.querySelector("p")!;
    expect(p.textContent).toBe("Invoice 2024");
    expect(p.querySelector("mark")!.textContent).toBe("Invoice");
    expect(p.className).toContain("clamp-4");
    expect(p.getAttribute("dir")).toBe("auto");
  });
});

describe("item meta line", () => {
  it.each([
    [{ ...base, place: "Portland, Oregon, United States", takenAt: Date.UTC(2026, 2, 9, 23, 30) }, "Image · Mar 9, 2026 · Portland, Oregon, United States"],
    [{ ...base, sourceType: "screenshot", application: "Keynote" }, "Screenshot · Mar 9, 2026 · Keynote"],
    [{ ...base, sourceType: "audio", momentMs: 860_000 }, "Audio · Mar 9, 2026 · at 14:20"],
    [{ ...base, sourceType: "voice_note", momentMs: 4_000, place: "", application: null }, "Voice note · Mar 9, 2026 · at 0:04"],
    [{ ...base, sourceType: "video", momentMs: 3_725_000 }, "Video · Mar 9, 2026 · at 1:02:05"],
    [{ ...base, sourceType: "spreadsheet" }, "Document · Mar 9, 2026"],
  ])("%#: %s", (item, line) => {
    expect(itemMetaLine(item)).toBe(line);
  });

  it("shows a photo's wall-clock date whatever the machine's time zone", () => {
    const photo = { ...base, takenAt: Date.UTC(2026, 2, 9, 23, 30), capturedAt: Date.UTC(2026, 2, 10, 2) };
    for (const tz of ["Pacific/Kiritimati", "America/Los_Angeles", "UTC"]) {
      setTimeZone(tz);
      rebuildFormats();
      expect(itemMetaLine(photo)).toBe("Image · Mar 9, 2026");
    }
  });
});

describe("result row", () => {
  it("renders titles and snippets from the library only as text", () => {
    const item: Item = {
      ...base,
      title: '<img src=x onerror="alert(1)">Report',
      snippet: `<b>bold</b> ${S}<script>x()</script>${E}`,
      reasons: ["exact_words", "made_up", "similar_meaning"],
    };
    act(() => render(<ResultRow item={item} selected={true} onSelect={() => {}} onOpen={() => {}} elementId="row-1" />, root));
    expect(root.querySelector("img[onerror], b, script")).toBeNull();
    expect(root.querySelector(".row-title")!.textContent).toBe('<img src=x onerror="alert(1)">Report');
    expect(root.querySelector(".snippet")!.textContent).toBe("<b>bold</b> <script>x()</script>");
    expect(root.querySelector(".snippet mark")!.textContent).toBe("<script>x()</script>");
    expect([...root.querySelectorAll(".reason-chip")].map((c) => c.textContent)).toEqual(["Exact words", "Similar meaning"]);
    const row = root.querySelector("[role=option]")!;
    expect(row.id).toBe("row-1");
    expect(row.getAttribute("aria-selected")).toBe("true");
  });

  it.each([
    ["setup.py", "def __init__(self): return 2**10", "def __init__(self): return 2**10"],
    ["notes.md", "## **Lease** ends in `March`", "Lease ends in March"],
    ["NOTES.Markdown", "__due__ 2\\*3", "due 2*3"],
  ])("quotes the snippet of %s as the file has it, without Markdown marks in Markdown only", (title, snippet, shown) => {
    act(() => render(<ResultRow item={{ ...base, sourceType: "document", title, snippet }} selected={false} onSelect={() => {}} onOpen={() => {}} />, root));
    expect(root.querySelector(".snippet")!.textContent).toBe(shown);
  });

  it("selects on click, opens on double click, and says Untitled without a title", () => {
    const onSelect = vi.fn();
    const onOpen = vi.fn();
    act(() => render(<ResultRow item={{ ...base, sourceType: "document" }} selected={false} onSelect={onSelect} onOpen={onOpen} />, root));
    const row = root.querySelector("[role=option]")!;
    act(() => {
      row.dispatchEvent(new MouseEvent("click", { bubbles: true }));
    });
    act(() => {
      row.dispatchEvent(new MouseEvent("dblclick", { bubbles: true }));
    });
    expect(onSelect).toHaveBeenCalledTimes(1);
    expect(onOpen).toHaveBeenCalledTimes(1);
    expect(root.querySelector(".row-title")!.textContent).toBe("Untitled");
    expect(root.querySelector(".snippet")).toBeNull();
  });

  it("shows a picture's thumbnail until it fails, then the kind glyph", () => {
    act(() => render(<ResultRow item={base} selected={false} onSelect={() => {}} onOpen={() => {}} />, root));
    const img = root.querySelector(".item-tile img")!;
    expect(img.getAttribute("src")).toBe(`fennu-thumb://localhost/${base.id}`);
    expect(img.getAttribute("loading")).toBe("lazy");
    act(() => {
      img.dispatchEvent(new Event("error"));
    });
    expect(root.querySelector(".item-tile img")).toBeNull();
    expect(root.querySelector(".item-tile svg")).not.toBeNull();
  });

  it("asks again for a refused thumbnail, twice, by a new address each time", async () => {
    vi.useFakeTimers();
    act(() => render(<ResultRow item={base} selected={false} onSelect={() => {}} onOpen={() => {}} />, root));
    const fail = () =>
      act(() => {
        root.querySelector(".item-tile img")!.dispatchEvent(new Event("error"));
      });
    const wait = (ms: number) => act(async () => void (await vi.advanceTimersByTimeAsync(ms)));
    fail();
    await wait(THUMBNAIL_RETRY_MS[0]! - 1);
    expect(root.querySelector(".item-tile img")).toBeNull();
    await wait(1);
    expect(root.querySelector(".item-tile img")!.getAttribute("src")).toBe(`fennu-thumb://localhost/${base.id}?retry=1`);
    fail();
    await wait(THUMBNAIL_RETRY_MS[1]!);
    expect(root.querySelector(".item-tile img")!.getAttribute("src")).toBe(`fennu-thumb://localhost/${base.id}?retry=2`);
    // Shown when it comes on a retry; after the last refusal the glyph stays.
    fail();
    await wait(60_000);
    expect(root.querySelector(".item-tile img")).toBeNull();
    expect(root.querySelector(".item-tile svg")).not.toBeNull();
    vi.useRealTimers();
  });
});

it.each([
  ["notes.md", true],
  ["NOTES.Markdown", true],
  ["notes.mdx", false],
  ["md", false],
  ["readme.txt", false],
])("isMarkdownName(%j) is %s", (name, expected) => {
  expect(isMarkdownName(name)).toBe(expected);
});

describe("item titles", () => {
  it.each([
    ["invoice\u202Efdp.exe.txt", "invoicefdp.exe", ".txt"],
    ["\u2067report\u2069.pdf", "report", ".pdf"],
    ["عقد الإيجار.pdf", "عقد الإيجار", ".pdf"],
    ["Voice note 12 March", "Voice note 12 March", ""],
    ["archive.tar.gz", "archive.tar", ".gz"],
    [".bashrc", ".bashrc", ""],
    ["notes. draft", "notes. draft", ""],
  ])("shows %j as name %j and extension %j", (title, name, extension) => {
    expect(titleParts(title)).toEqual({ name, extension });
  });

  it("isolates the name from its extension in rows, and drops the override that fakes a type", () => {
    act(() =>
      render(<ResultRow item={{ ...base, title: "invoice\u202Efdp.exe.txt" }} selected={false} onSelect={() => {}} onOpen={() => {}} elementId="r" />, root),
    );
    const title = root.querySelector(".row-title")!;
    expect(title.textContent).toBe("invoicefdp.exe.txt");
    expect(title.querySelector("bdi")!.textContent).toBe("invoicefdp.exe");
  });

  it("shows a faking title the same way in the answer's sources and citations and in the delete confirmation", async () => {
    const faked = "invoice\u202Efdp.exe.txt";
    const isolated = "\u2068invoicefdp.exe\u2069.txt";
    const source = { n: 1, id: "m1", title: faked, sourceType: "document", capturedAt: base.capturedAt };
    act(() =>
      render(
        <>
          <AnswerText text="Paid [1]." sources={[source]} phase="done" onOpen={() => {}} />
          <SourceList sources={[source]} onOpen={() => {}} />
        </>,
        root,
      ),
    );
    const citation = root.querySelector(".citation")!;
    expect(citation.getAttribute("title")).toBe(isolated);
    expect(citation.getAttribute("aria-label")).toContain(isolated);
    const listed = root.querySelector(".source-title")!;
    expect(listed.textContent).toBe("invoicefdp.exe.txt");
    expect(listed.querySelector("bdi")!.textContent).toBe("invoicefdp.exe");
    const calls = stubNative({ forget_memory: { state: "cancelled" } });
    await confirmForget("m1", faked);
    expect((calls[0]!.args.confirm as { title: string }).title).toBe(`Delete “${isolated}” from Fennu?`);
    expect(root.innerHTML).not.toContain("\u202E");
  });
});
