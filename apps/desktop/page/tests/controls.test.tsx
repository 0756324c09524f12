import { render } from "preact";
import { act } from "preact/test-utils";
import { afterEach, beforeEach, describe, expect, it, vi } from "vitest";
import { setPlatform } from "../src/platform";
import { Button, storedSidebarCollapsed, storeSidebarCollapsed, Switch, TitleBar } from "../src/ui/controls";
import { LogoMark } from "../src/ui/LogoMark";
import { PrivacyBanner, PrivacyGlyph, watchPrivacyMode } from "../src/ui/privacy";
import { stubNative } from "./stub";

let root: HTMLElement;
beforeEach(() => {
  root = document.createElement("div");
  document.body.append(root);
});
afterEach(() => {
  act(() => render(null, root));
  root.remove();
});

const mouse = (target: Element, type: string, detail: number) =>
  act(() => {
    target.dispatchEvent(new MouseEvent(type, { bubbles: true, button: 0, detail }));
  });

describe("title bar", () => {
  function Bar() {
    return (
      <TitleBar>
        <h1 data-drag="">Search</h1>
        <button type="button">Go</button>
      </TitleBar>
    );
  }

  it("drags on a single press of the bar or a data-drag element, never on its buttons", async () => {
    const calls = stubNative();
    act(() => render(<Bar />, root));
    mouse(root.querySelector("h1")!, "mousedown", 1);
    mouse(root.querySelector(".title-bar")!, "mousedown", 1);
    mouse(root.querySelector("button")!, "mousedown", 1);
    mouse(root.querySelector("h1")!, "mousedown", 2);
    await Promise.resolve();
    expect(calls.map((c) => c.name)).toEqual(["start_window_drag", "start_window_drag"]);
  });

  it("applies the double-click action on the heading but not on a button", async () => {
    const calls = stubNative();
    act(() => render(<Bar />, root));
    mouse(root.querySelector("h1")!, "dblclick", 2);
    mouse(root.querySelector("button")!, "dblclick", 2);
    await Promise.resolve();
    expect(calls.map((c) => c.name)).toEqual(["title_bar_double_click"]);
  });

  it("moves the window under Linux too, without the Mac's inset", async () => {
    setPlatform("linux");
    const calls = stubNative();
    act(() => render(<TitleBar inset>x</TitleBar>, root));
    mouse(root.querySelector(".title-bar")!, "mousedown", 1);
    await Promise.resolve();
    expect(calls.map((c) => c.name)).toEqual(["start_window_drag"]);
    expect(root.querySelector(".title-bar.inset")).toBeNull();
  });

  it("does neither under Windows, and ignores refusals", async () => {
    const calls = stubNative({}, "toast");
    act(() => render(<Bar />, root));
    mouse(root.querySelector("h1")!, "mousedown", 1);
    await Promise.resolve();
    expect(calls).toHaveLength(1);
    setPlatform("windows");
    act(() => render(<TitleBar inset>x</TitleBar>, root));
    mouse(root.querySelector(".title-bar")!, "mousedown", 1);
    mouse(root.querySelector(".title-bar")!, "dblclick", 2);
    expect(calls).toHaveLength(1);
    expect(root.querySelector(".title-bar.inset")).toBeNull();
  });
});

describe("privacy mode", () => {
  function Probe() {
    const { on, set } = watchPrivacyMode();
    return on ? <PrivacyBanner onTurnOff={() => set(false)} /> : <p>off</p>;
  }

  it("polls every 2 s while visible, not while hidden, and at once on focus", async () => {
    vi.useFakeTimers();
    let visibility = "visible";
    vi.spyOn(document, "visibilityState", "get").mockImplementation(() => visibility as DocumentVisibilityState);
    const calls = stubNative({ privacy_mode: true });
    act(() => render(<Probe />, root));
    await act(async () => {
      await vi.advanceTimersByTimeAsync(0);
    });
    expect(root.textContent).toContain("Privacy Mode is on.");
    await act(async () => {
      await vi.advanceTimersByTimeAsync(4000);
    });
    expect(calls).toHaveLength(3);
    visibility = "hidden";
    await act(async () => {
      await vi.advanceTimersByTimeAsync(10_000);
    });
    expect(calls).toHaveLength(3);
    act(() => {
      window.dispatchEvent(new Event("focus"));
    });
    expect(calls).toHaveLength(4);
  });

  it("hides the banner at once when turned off, before the native answer", async () => {
    let answer: (v: boolean) => void = () => {};
    const calls = stubNative({
      privacy_mode: true,
      set_privacy_mode: () => new Promise<boolean>((resolve) => (answer = resolve)),
    });
    act(() => render(<Probe />, root));
    await act(async () => {});
    const button = root.querySelector("button")!;
    expect(button.textContent).toBe("Turn Off");
    act(() => {
      button.click();
    });
    expect(root.textContent).toBe("off");
    expect(calls.at(-1)).toEqual({ name: "set_privacy_mode", args: { on: false } });
    await act(async () => answer(false));
    expect(root.textContent).toBe("off");
  });

  it("keeps the last state when a poll fails", async () => {
    stubNative({ privacy_mode: new Error("gone") });
    act(() => render(<Probe />, root));
    await act(async () => {});
    expect(root.textContent).toBe("off");
  });

  it("gives every glyph its own mask", () => {
    act(() =>
      render(
        <>
          <PrivacyGlyph />
          <PrivacyGlyph size={20} />
        </>,
        root,
      ),
    );
    const masks = [...root.querySelectorAll("mask")].map((m) => m.id);
    expect(new Set(masks).size).toBe(2);
    const groups = [...root.querySelectorAll("g[mask]")].map((g) => g.getAttribute("mask"));
    expect(groups).toEqual(masks.map((id) => `url(#${id})`));
  });
});

describe("shared controls", () => {
  it("switch exposes its state and asks for the opposite", () => {
    const onChange = vi.fn();
    act(() => render(<Switch on={true} onChange={onChange} labelledBy="lbl" />, root));
    const sw = root.querySelector("[role=switch]")!;
    expect(sw.getAttribute("aria-checked")).toBe("true");
    act(() => {
      (sw as HTMLElement).click();
    });
    expect(onChange).toHaveBeenCalledWith(false);
  });

  it("button is of type button and passes its attributes through", () => {
    act(() => render(<Button variant="primary" label="Save" disabled aria-describedby="x" />, root));
    const b = root.querySelector("button")!;
    expect(b.type).toBe("button");
    expect(b.className).toBe("btn btn-primary");
    expect(b.disabled).toBe(true);
    expect(b.getAttribute("aria-describedby")).toBe("x");
  });

  it.each([
    ["1", true],
    ["0", false],
    ["true", false],
    [null, false],
  ])("sidebar flag %j reads collapsed=%s", (stored, collapsed) => {
    if (stored !== null) localStorage.setItem("fennu.sidebarCollapsed", stored);
    expect(storedSidebarCollapsed()).toBe(collapsed);
  });

  it("stores the sidebar flag as 1 or 0", () => {
    storeSidebarCollapsed(true);
    expect(localStorage.getItem("fennu.sidebarCollapsed")).toBe("1");
    storeSidebarCollapsed(false);
    expect(localStorage.getItem("fennu.sidebarCollapsed")).toBe("0");
  });

  it("logo marks keep their own gradients, with a light and a dark variant when untiled", () => {
    act(() =>
      render(
        <>
          <LogoMark size={56} />
          <LogoMark size={16} tile={false} />
        </>,
        root,
      ),
    );
    const svgs = [...root.querySelectorAll("svg")];
    expect(svgs).toHaveLength(3);
    expect(svgs.map((s) => s.getAttribute("viewBox"))).toEqual(["100 100 824 824", "176 148 672 672", "236 208 552 552"]);
    expect(svgs[1]!.classList.contains("logo-light")).toBe(true);
    expect(svgs[2]!.classList.contains("logo-dark")).toBe(true);
    const ids = [...root.querySelectorAll("linearGradient")].map((g) => g.id);
    expect(new Set(ids).size).toBe(ids.length);
    for (const path of root.querySelectorAll("path")) {
      const ref = path.getAttribute("stroke")!.slice(5, -1);
      expect(path.closest("svg")!.querySelector(`[id="${ref}"]`)).not.toBeNull();
    }
  });
});
