// Workflows in a real browser: the form's node and edge dialogs, the trigger's schedule
// picker reading stored expressions back, and the detail page's chain, run and run steps.
import assert from "node:assert/strict";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  launchBrowser,
  makeDataDir,
  setUpAdmin,
  shotsDir,
  startServer,
  tearDown,
  waitUntil,
} from "./varnel.mjs";

const user = "admin";
const password = "Secret123";
const shots = shotsDir();

let dir;
let server;
let browser;
let context;
let page;
let editURL;

before(async () => {
  dir = makeDataDir();
  server = await startServer(dir);
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();
  page.on("dialog", (d) => d.accept());

  await setUpAdmin(page, server.base, user, password);
});

after(async () => {
  await tearDown({ context, browser, server, dir });
  console.log(`screenshots in ${shots}`);
});

// The stored configuration of the node with this label, from its Edit button.
async function storedConfig(label) {
  const row = page.locator("#nodes-table tr", { hasText: label });
  return JSON.parse(await row.locator("button", { hasText: "Edit" }).getAttribute("data-config"));
}

async function openNode(label) {
  await page.locator("#nodes-table tr", { hasText: label }).locator("button", { hasText: "Edit" }).click();
  await page.waitForSelector("#node-modal.open");
}

async function saveDialog(button = "#node-save") {
  await Promise.all([page.waitForNavigation(), page.click(button)]);
}

// A node added straight through the interface, as another client would.
async function apiNode(type, label, config) {
  const id = new URL(editURL).pathname.split("/")[2];
  const answer = await page.evaluate(
    async ([id, body]) => {
      const r = await fetch(`/api/workflows/${id}/nodes`, {
        method: "POST",
        headers: { "Content-Type": "application/json", "X-CSRF-Token": getCookie("varnel_csrf") },
        body: JSON.stringify(body),
      });
      return r.json();
    },
    [id, { type, label, config: JSON.stringify(config), position_x: 0, position_y: 0 }],
  );
  assert.equal(answer.status, "ok");
}

test("a workflow is made and its nodes and edges are added in the dialogs", async () => {
  await page.goto(`${server.base}/workflows`);
  await page.waitForSelector("text=No workflows yet.");
  await page.click("text=+ New Workflow");
  await page.fill("#name", "Nightly chain");
  await page.fill("#description", "Copies, then logs");
  // Disabled: the scheduler never starts it, whatever its triggers say (runs by hand still go).
  await page.uncheck("#enabled");
  await Promise.all([page.waitForNavigation(), page.click("text=Create Workflow")]);
  editURL = page.url();
  assert.match(new URL(editURL).pathname, /^\/workflows\/[0-9a-f-]{36}\/edit$/);

  // The dialog refuses what the interface would take.
  await page.click("text=+ Add Node");
  await page.click("#node-save");
  assert.equal(await page.textContent("#node-error"), "Type and label are required");
  await page.selectOption("#node-type", "delay");
  await page.fill("#node-label", "Pause");
  assert.equal(await page.inputValue("#delay-seconds"), "30");
  await page.fill("#delay-seconds", "0");
  await page.click("#node-save");
  assert.equal(await page.textContent("#node-error"), "Seconds must be >= 1");
  await page.selectOption("#node-type", "decide");
  assert.equal(await page.getAttribute("#decide-value", "placeholder"), "e.g. success");
  await page.fill("#decide-field", "transfer.status");
  await page.click("#node-save");
  assert.equal(await page.textContent("#node-error"), "Field and value required");

  await page.selectOption("#node-type", "trigger");
  await page.fill("#node-label", "Start");
  await page.selectOption("#trigger-mode", "schedule");
  await page.click("#node-save");
  assert.equal(await page.textContent("#node-error"), "Schedule is required");
  await page.selectOption("#sched-kind", "minutes");
  await page.fill("#sched-minutes-n", "1");
  assert.equal(await page.inputValue("#trigger-cron"), "* * * * *");
  assert.equal(await page.textContent("#schedule-summary"), "Runs every minute");
  await saveDialog();
  assert.deepEqual(await storedConfig("Start"), { mode: "schedule", schedule: "* * * * *" });

  await page.click("text=+ Add Node");
  await page.selectOption("#node-type", "log");
  await page.fill("#node-label", "Say done");
  await page.fill("#log-message", "All done");
  await saveDialog();

  await page.click("text=+ Add Edge");
  await page.click("#edge-modal >> text=Add Edge >> nth=1");
  assert.equal(await page.textContent("#edge-error"), "Select from and to nodes");
  await page.selectOption("#edge-from", { label: "Start (trigger)" });
  await page.selectOption("#edge-to", { label: "Start (trigger)" });
  await page.click("#edge-modal button.btn-primary");
  assert.equal(await page.textContent("#edge-error"), "Cannot connect a node to itself");
  await page.selectOption("#edge-to", { label: "Say done (log)" });
  await saveDialog("#edge-modal button.btn-primary");
  const ends = await page.$$eval("#edges-table td.edge-end", (tds) => tds.map((t) => t.textContent));
  assert.deepEqual(ends, ["Start (trigger)", "Say done (log)"]);
  await page.screenshot({ path: path.join(shots, "workflow-form.png"), fullPage: true });
});

test("the trigger picker reads stored expressions back and keeps what it cannot show", async () => {
  await page.goto(editURL);
  // What the picker wrote opens as what it wrote, and saving unchanged keeps it.
  await openNode("Start");
  assert.equal(await page.inputValue("#sched-kind"), "minutes");
  assert.equal(await page.inputValue("#sched-minutes-n"), "1");
  assert.equal(await page.inputValue("#trigger-cron"), "* * * * *");
  await saveDialog();
  assert.deepEqual(await storedConfig("Start"), { mode: "schedule", schedule: "* * * * *" });

  const cases = [
    { schedule: "0 * * * *", kind: "hours", fields: { "#sched-hours-n": "1", "#sched-hours-minute": "0" }, summary: "Runs every hour at :00" },
    { schedule: "45 * * * *", kind: "offset", fields: { "#sched-offset-n": "15", "#sched-offset-dir": "before" }, summary: "Runs 15 min before every hour (:45)" },
    { schedule: "30 2 * * 1,3", kind: "weekly", fields: { "#sched-weekly-hour": "2", "#sched-weekly-minute": "30" }, summary: "Runs weekly on Mon, Wed at 02:30" },
    { schedule: "15 6 21 * *", kind: "monthly", fields: { "#sched-monthly-day": "21" }, summary: "Runs monthly on 21st at 06:15" },
    { schedule: "*/10 * * * *", kind: "minutes", fields: { "#sched-minutes-n": "10" }, summary: "Runs every 10 minutes" },
    // Not what the picker writes: shown as stored under Custom.
    { schedule: "7 3 * * *", kind: "custom", fields: { "#sched-custom": "7 3 * * *" } },
    { schedule: "0 9 1-5 * *", kind: "custom", fields: { "#sched-custom": "0 9 1-5 * *" } },
    { schedule: "*/5 1 * * *", kind: "custom", fields: { "#sched-custom": "*/5 1 * * *" } },
    { schedule: "@daily", kind: "custom", fields: { "#sched-custom": "@daily" } },
  ];
  for (const [i, c] of cases.entries()) {
    const label = `T${i}`;
    await apiNode("trigger", label, { mode: "schedule", schedule: c.schedule });
    await page.goto(editURL);
    await openNode(label);
    assert.equal(await page.inputValue("#sched-kind"), c.kind, c.schedule);
    for (const [sel, value] of Object.entries(c.fields)) assert.equal(await page.inputValue(sel), value, `${c.schedule} ${sel}`);
    assert.equal(await page.inputValue("#trigger-cron"), c.schedule);
    if (c.summary) assert.equal(await page.textContent("#schedule-summary"), c.summary);
    await saveDialog();
    assert.deepEqual(await storedConfig(label), { mode: "schedule", schedule: c.schedule }, c.schedule);
  }

  // A change in the picker replaces the stored text.
  await openNode("T6");
  await page.selectOption("#sched-kind", "daily");
  await page.selectOption("#sched-daily-hour", "4");
  await page.selectOption("#sched-daily-minute", "5");
  assert.equal(await page.inputValue("#trigger-cron"), "5 4 * * *");
  await saveDialog();
  assert.deepEqual(await storedConfig("T6"), { mode: "schedule", schedule: "5 4 * * *" });

  // A type the dialog has no settings for keeps its configuration.
  await apiNode("trigger_schedule", "Alias", { mode: "schedule", schedule: "1 2 3 4 5" });
  await page.goto(editURL);
  await openNode("Alias");
  assert.equal(await page.isDisabled("#node-type"), true);
  await page.fill("#node-label", "Alias 2");
  await saveDialog();
  assert.deepEqual(await storedConfig("Alias 2"), { mode: "schedule", schedule: "1 2 3 4 5" });
});

test("the detail page draws the chain, runs the workflow and shows its steps", async () => {
  await page.goto(editURL);
  // Only the first trigger and the log node stay, and the trigger becomes manual.
  for (;;) {
    const row = page
      .locator("#nodes-table tbody tr")
      .filter({ has: page.locator("td:first-child", { hasText: /^(T\d|Alias 2)$/ }) })
      .first();
    if ((await row.count()) === 0) break;
    await Promise.all([page.waitForNavigation(), row.locator("button", { hasText: "Delete" }).click()]);
  }
  await openNode("Start");
  await page.selectOption("#trigger-mode", "manual");
  await saveDialog();

  await page.goto(editURL.replace(/\/edit$/, ""));
  assert.equal(await page.title(), "Nightly chain — Workflow — Varnel Handler");
  const chain = await page.$$eval("#chain .chain-node", (els) => els.map((e) => e.textContent));
  assert.deepEqual(chain, ["TRIGGERStart", "LOGSay done"]);
  await page.waitForSelector("text=No runs yet.");

  // "Run Now" reloads the page once the run has started; the run is the manual one.
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.click("#run-now")]);
  const row = page.locator("#runs-table tbody tr", { has: page.locator("td:nth-child(2)", { hasText: /^manual$/ }) });
  await waitUntil(async () => {
    if ((await row.locator(".state-COMPLETED").count()) > 0) return true;
    await page.reload();
    return false;
  }, 30000, "the manual run to complete");
  assert.equal(await page.locator("#runs-table tbody tr").count(), 1, "no other run");
  await row.click();
  await page.waitForSelector("#run-modal.open");
  await page.waitForSelector("#run-modal-body table");
  const labels = await page.$$eval("#run-modal-body tbody tr td:first-child", (tds) => tds.map((t) => t.textContent));
  assert.deepEqual(labels, ["Start", "Say done"]);
  assert.match(await page.textContent("#run-modal-title"), /^Node Execution — Run [0-9a-f]{8}\.\.\.$/);
  await page.screenshot({ path: path.join(shots, "workflow-detail.png"), fullPage: true });

  // The list shows the run with its mark.
  await page.goto(`${server.base}/workflows`);
  const listRow = page.locator("#workflows-table tr", { hasText: "Nightly chain" });
  assert.equal(await listRow.locator(".mark-completed").count(), 1);
  assert.match(await listRow.locator(".wf-last-run").textContent(), /\d{4}-\d\d-\d\d \d\d:\d\d$/);
});
