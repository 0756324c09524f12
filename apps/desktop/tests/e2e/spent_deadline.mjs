// Run by stop.test.mjs, not on its own: a case that waits out the test's deadline, brought close
// for it, before the stop of the application it started.
import { after, before, it } from "node:test";
import { startApp, waitFor } from "./harness.mjs";

let app;
before(async () => {
  app = await startApp("spent-deadline");
});
after(async () => {
  await app?.stop();
});

it("waits for what never comes until the deadline", async () => {
  process.env.FENNU_TEST_DEADLINE = String(Date.now() + 1000);
  await waitFor("what never comes", () => false);
});
