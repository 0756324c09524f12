// The stop after a case that waited out the test's deadline: it still ends the application the
// driver started, and the run says what the case waited for, not that the application would not
// end.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { fileURLToPath } from "node:url";
import { it } from "node:test";
import { appPid, ended, timeLeft } from "./harness.mjs";

it("ends the application after a case that spent the deadline, and blames only the case", () => {
  const file = fileURLToPath(new URL("spent_deadline.mjs", import.meta.url));
  // A run of its own, not one inside this one.
  const env = { ...process.env };
  delete env.NODE_TEST_CONTEXT;
  const run = spawnSync(process.execPath, ["--test", "--test-reporter=tap", file], { env, encoding: "utf8", timeout: timeLeft() || undefined });
  const out = `${run.stdout}${run.stderr}`;
  assert.equal(run.status, 1, out);
  assert.match(out, /gave up at the test's deadline waiting for what never comes/, out);
  assert.doesNotMatch(out, /gave up .* waiting for the (application|driver)/, out);
  const pid = appPid();
  assert.ok(pid === null || ended(pid), `the application is still running:\n${out}`);
});
