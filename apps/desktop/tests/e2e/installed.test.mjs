// The installed application started from its launcher: its windows carry the class and icon its
// desktop entry names, so desktops list them under Fennu rather than as an unknown program.
import assert from "node:assert/strict";
import { execFileSync } from "node:child_process";
import { join } from "node:path";
import { it } from "node:test";
import { RESULTS, startApp } from "./harness.mjs";

it("shows the main window with the application's class and icon", async () => {
  const app = await startApp("installed");
  try {
    await app.screenshot();
    execFileSync("import", ["-window", "root", join(RESULTS, "installed-screen.png")]);
    const tree = execFileSync("xwininfo", ["-root", "-tree"], { encoding: "utf8" });
    // Shown windows only: the toolkit's hidden leader window carries the application's name too.
    const ids = [...tree.matchAll(/^\s+(0x[0-9a-f]+) "Fennu"/gm)]
      .map((m) => m[1])
      .filter((id) => execFileSync("xwininfo", ["-id", id], { encoding: "utf8" }).includes("Map State: IsViewable"));
    assert.ok(ids.length > 0, tree);
    for (const id of ids) {
      const props = execFileSync("xprop", ["-id", id, "WM_CLASS", "_NET_WM_ICON"], { encoding: "utf8", maxBuffer: 64 << 20 });
      assert.match(props, /WM_CLASS\(STRING\) = "org\.fennu\.Fennu", "org\.fennu\.Fennu"/, props.slice(0, 300));
      // The icon property lists each size as width, height, then its pixels.
      assert.match(props, /_NET_WM_ICON\(CARDINAL\) =\s+Icon \(16 x 16\)/, props.slice(0, 300));
      assert.match(props, /Icon \(128 x 128\)/);
    }
  } finally {
    await app.stop();
  }
});
