// The dashboard and the job page in a real browser: a run seen live through the event stream,
// a failing file explained on the job page, a long job cancelled and resumed, history cleared.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  createLocalConnection,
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
const bigFile = Buffer.alloc(4 << 20, 7);

let dir;
let server;
let browser;
let context;
let page;

function folder(...parts) {
  const p = path.join(dir, ...parts);
  mkdirSync(p, { recursive: true });
  return p;
}

before(async () => {
  dir = makeDataDir();
  // 1 MiB/s for every job, so the long job stays running long enough to cancel.
  process.env.VARNEL_TRANSFER_MAX_BANDWIDTH_MBPS = "1";
  server = await startServer(dir);
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();
  page.on("dialog", (d) => d.accept());

  await setUpAdmin(page, server.base, user, password);
  assert.equal(new URL(page.url()).pathname, "/dashboard");
});

after(async () => {
  await tearDown({ context, browser, server, dir });
  console.log(`screenshots in ${shots}`);
});

// A copy pair between two new folders; returns its id.
async function createPair(name, src, dst) {
  await createLocalConnection(page, server.base, `${name} source`, src);
  await createLocalConnection(page, server.base, `${name} destination`, dst);
  await page.goto(`${server.base}/pairs/new`);
  await page.fill("#name", name);
  await page.selectOption("#src_connection_id", { label: `${name} source (local)` });
  await page.selectOption("#dst_connection_id", { label: `${name} destination (local)` });
  await Promise.all([page.waitForNavigation(), page.click("form#pair-form button[type=submit]")]);
  const href = await page
    .locator("#pairs-table tr", { hasText: name })
    .locator("a", { hasText: "Edit" })
    .getAttribute("href");
  return href.split("/")[2];
}

// What the pairs list's Run button does, from the page that is open.
async function runPair(id) {
  const answer = await page.evaluate(async (pairId) => {
    const r = await fetch(`/api/pairs/${pairId}/run`, {
      method: "POST",
      headers: { "X-CSRF-Token": getCookie("varnel_csrf") },
    });
    return r.json();
  }, id);
  assert.deepEqual(answer, { message: "transfer started", status: "ok" });
}

async function openDashboard() {
  await page.goto(`${server.base}/dashboard`);
  await page.waitForFunction(() => document.getElementById("sse-status-text").textContent === "Live");
}

function jobRow(name) {
  return page.locator("#jobs-table tbody tr", { hasText: name });
}

async function screenshotBothThemes(name) {
  for (const theme of ["dark", "light"]) {
    await page.evaluate((t) => {
      localStorage.setItem("varnel-theme", t);
      document.documentElement.setAttribute("data-theme", t);
    }, theme);
    await page.screenshot({ path: path.join(shots, `${name}-${theme}.png`), fullPage: true });
  }
  await page.evaluate(() => {
    localStorage.setItem("varnel-theme", "dark");
    document.documentElement.setAttribute("data-theme", "dark");
  });
}

test("a run goes to COMPLETED on the dashboard through the event stream, without a reload", async () => {
  const src = folder("copy", "src");
  const dst = folder("copy", "dst");
  writeFileSync(path.join(src, "a.txt"), "alpha\n");
  mkdirSync(path.join(src, "sub"));
  writeFileSync(path.join(src, "sub", "b.txt"), "b".repeat(50000));
  const id = await createPair("Copy pair", src, dst);

  await openDashboard();
  await page.evaluate(() => { window.__sameDocument = true; });
  await runPair(id);
  // The toasts come only from the stream.
  await page.locator(".toast", { hasText: "Copy pair started" }).waitFor();
  await page.locator(".toast", { hasText: "Copy pair completed" }).waitFor({ timeout: 30000 });
  await jobRow("Copy pair").locator("text=Completed \u2014 100%").waitFor();
  assert.equal(await page.evaluate(() => window.__sameDocument), true);
  assert.match(await jobRow("Copy pair").textContent(), /2\/2/);
  assert.equal(readFileSync(path.join(dst, "a.txt"), "utf8"), "alpha\n");
  assert.equal(readFileSync(path.join(dst, "sub", "b.txt"), "utf8"), "b".repeat(50000));
  await page.locator("#stats-grid .stat-card", { hasText: "COMPLETED" }).locator("text=1").waitFor();
  await screenshotBothThemes("dashboard");
});

test("a failing file shows its classified error and advice on the job page", async () => {
  const src = folder("fail", "src");
  const dst = folder("fail", "dst");
  writeFileSync(path.join(src, "ok.txt"), "fine");
  writeFileSync(path.join(src, "clash.txt"), "data");
  // A folder where the copy must go: the write fails whoever runs the test.
  folder("fail", "dst", "clash.txt", "inside");
  const id = await createPair("Failing pair", src, dst);

  await openDashboard();
  await runPair(id);
  await page.locator(".toast", { hasText: "Failing pair failed" }).waitFor({ timeout: 30000 });
  const row = jobRow("Failing pair");
  await row.locator("text=/Failed \u2014/").waitFor();
  await Promise.all([page.waitForNavigation(), row.locator("a").first().click()]);
  assert.match(new URL(page.url()).pathname, /^\/jobs\//);

  const card = page.locator("#error-card");
  assert.match(await card.locator("h3").textContent(), /Partial Transfer Failure/);
  assert.equal(await card.locator(".error-code").textContent(), "PARTIAL_FAILURE");
  assert.ok((await card.locator(".error-suggestions li").count()) > 0, "advice shown");
  assert.equal(await page.textContent("#job-status"), "FAILED");
  await page.locator("#job-files .file-path", { hasText: "clash.txt" }).waitFor();
  const failedRow = page.locator("#job-files tr", { hasText: "clash.txt" });
  assert.ok((await failedRow.locator(".file-error-category").textContent()).length > 0);
  assert.equal(await failedRow.locator(".file-state").textContent(), "Failed");

  // The file list's own filter.
  await page.click("#job-files button:has-text('Done')");
  await page.locator("#job-files", { hasText: "Files (1)" }).waitFor();
  await page.locator("#job-files .file-path", { hasText: "ok.txt" }).waitFor();
  await screenshotBothThemes("job-page");
});

test("a long job is cancelled from the dashboard, then resumed from its page", async () => {
  const src = folder("long", "src");
  const dst = folder("long", "dst");
  writeFileSync(path.join(src, "big.bin"), bigFile);
  const id = await createPair("Long pair", src, dst);

  await openDashboard();
  await runPair(id);
  const row = jobRow("Long pair");
  const cancel = row.locator("button.btn-cancel");
  await cancel.waitFor({ timeout: 15000 });
  await cancel.click();
  await page.locator(".toast", { hasText: "Job cancelled" }).waitFor();
  await row.locator("text=/Cancelled \u2014/").waitFor({ timeout: 15000 });

  await Promise.all([page.waitForNavigation(), row.locator("a").first().click()]);
  const oldJob = new URL(page.url()).pathname;
  assert.equal(await page.textContent("#job-status"), "CANCELLED");
  await page.click("button.btn-resume");
  assert.equal(await page.textContent("button.btn-resume"), "Resuming...");
  // The answer comes only when the resumed job has ended: then the page goes to it.
  await page.waitForURL((u) => u.pathname.startsWith("/jobs/") && u.pathname !== oldJob, { timeout: 30000 });
  assert.equal(await page.textContent("#job-status"), "COMPLETED");
  assert.ok(readFileSync(path.join(dst, "big.bin")).equals(bigFile), "the copy equals the source");
});

test("a failed Boost gives the button back and says why", async () => {
  const src = folder("boost", "src");
  const dst = folder("boost", "dst");
  // At 1 MiB/s this job runs for a minute: long enough to click on the slowest machine.
  writeFileSync(path.join(src, "big.bin"), Buffer.alloc(64 << 20, 3));
  const id = await createPair("Boost pair", src, dst);

  await openDashboard();
  await runPair(id);
  const boost = jobRow("Boost pair").locator("button", { hasText: "Boost" });
  await boost.waitFor({ timeout: 30000 });
  // The server refuses as it does for a job that has just ended.
  await page.route("**/api/jobs/*/prioritize", (route) =>
    route.continue({ url: route.request().url().replace(/\/api\/jobs\/[^/]+\//, "/api/jobs/no-such-job/") }));
  await boost.click();
  await page.locator(".toast", { hasText: "job not found or not running" }).waitFor();
  const button = jobRow("Boost pair").locator("button[id^=prio-]");
  assert.equal(await button.textContent(), "\u26A1 Boost");
  assert.equal(await button.isDisabled(), false);
  await page.unroute("**/api/jobs/*/prioritize");

  await jobRow("Boost pair").locator("button.btn-cancel").click();
  await jobRow("Boost pair").locator("text=/Cancelled \u2014/").waitFor({ timeout: 30000 });
});

// What the job page shows once its job has ended: the state, the actions it offers, the file
// states, where the focus is and what the status line says.
async function endedPage(jobId) {
  await page.locator("#job-files tbody tr").first().waitFor();
  return page.evaluate((j) => ({
    state: document.getElementById("job-status").textContent,
    actions: [...document.querySelectorAll("#job-actions button")].map((b) => b.textContent.trim()),
    cancel: !!document.getElementById(`cancel-${j}`),
    transferring: [...document.querySelectorAll("#job-files .file-state")].some((b) => b.textContent === "Transferring"),
    focus: document.activeElement.id,
    said: document.getElementById("job-action-status").textContent,
    live: !!document.getElementById("job-action-status").closest('[role="status"], [aria-live]'),
    sameDocument: window.__sameDocument === true,
  }), jobId);
}

// The cancelled job's page in the same document: the ended state's actions, no file still
// copying, and the outcome in the status line, which holds the focus.
function cancelledPage(said) {
  return {
    state: "CANCELLED",
    actions: ["\u{1F504} Re-run Job", "\u23E9 Resume Job", "\u{1F5D1} Delete"],
    cancel: false,
    transferring: false,
    focus: "job-action-status",
    said,
    live: true,
    sameDocument: true,
  };
}

// Cancel Job pressed by keyboard on the open job page, and the page it leaves.
async function cancelByKeyboard(jobId, said) {
  await page.locator("button.btn-cancel").focus();
  await page.keyboard.press("Enter");
  await page.locator("#job-action-status", { hasText: said }).waitFor({ timeout: 15000 });
  await page.locator("#job-actions button.btn-resume").waitFor();
  assert.deepEqual(await endedPage(jobId), cancelledPage(said));
}

// A running job of its own, its page open at the Cancel Job button; its id and its pair's.
async function runningJobPage(name, fill) {
  const src = folder(name, "src");
  const dst = folder(name, "dst");
  writeFileSync(path.join(src, "big.bin"), Buffer.alloc(64 << 20, fill));
  const id = await createPair(`${name} pair`, src, dst);
  await openDashboard();
  await runPair(id);
  const row = jobRow(`${name} pair`);
  await row.locator("button.btn-cancel").waitFor({ timeout: 30000 });
  const jobPath = await row.locator("a").first().getAttribute("href");
  const jobId = jobPath.split("/")[2];
  // The page opens once its file list shows the file being copied.
  await waitUntil(async () => /Transferring/.test(await (await page.request.get(`${server.base}/api/jobs/${jobId}/files?per_page=50`)).text()), 30000, "the copy to start");
  await page.goto(`${server.base}${jobPath}`);
  await page.locator("button.btn-cancel").waitFor();
  await page.locator("#job-files .file-state", { hasText: "Transferring" }).waitFor();
  await page.evaluate(() => { window.__sameDocument = true; });
  return { jobId, pairId: id };
}

test("Cancel Job on a running job's page says so and shows the ended job, without a reload", async () => {
  const { jobId } = await runningJobPage("cancelled", 4);
  await cancelByKeyboard(jobId, "Job cancelled.");
});

test("Cancel Job on the page of a job that has ended meanwhile says so and shows the ended job", async () => {
  const { jobId } = await runningJobPage("late", 5);
  // The job ends elsewhere while this page still offers to cancel it.
  assert.equal((await page.evaluate(async (j) => (await fetch(`/api/jobs/${j}/cancel`, { method: "POST", headers: { "X-CSRF-Token": getCookie("varnel_csrf") } })).json(), jobId)).status, "ok");
  await waitUntil(async () => /id="job-status">CANCELLED</.test(await (await page.request.get(`${server.base}/jobs/${jobId}`)).text()), 30000, "the job to end");

  await cancelByKeyboard(jobId, "The job is no longer running: it is CANCELLED.");
});

// What a post from the open page answers: its status and body.
function postFromPage(url) {
  return page.evaluate(async (u) => {
    const r = await fetch(u, { method: "POST", headers: { "X-CSRF-Token": getCookie("varnel_csrf") } });
    return { status: r.status, body: await r.json() };
  }, url);
}

test("Re-run of a job whose pair runs another job stays on the page and says why", async () => {
  const { jobId, pairId } = await runningJobPage("busy", 6);
  await cancelByKeyboard(jobId, "Job cancelled.");
  // Another job of the pair, once the cancelled one has let the pair go.
  let started;
  await waitUntil(async () => {
    started = await postFromPage(`/api/pairs/${pairId}/run`);
    return started.status !== 409;
  }, 30000, "the pair to be free");
  assert.equal(started.status, 200);

  await page.locator("#job-actions button.btn-rerun").click();
  await page.locator("#job-action-status", { hasText: "busy pair already has a running job" }).waitFor({ timeout: 15000 });
  assert.equal(new URL(page.url()).pathname, `/jobs/${jobId}`);
  const rerun = page.locator("#job-actions button.btn-rerun");
  assert.equal(await rerun.textContent(), "\u{1F504} Re-run Job");
  assert.equal(await rerun.getAttribute("aria-disabled"), null);

  await openDashboard();
  await jobRow("busy pair").locator("button.btn-cancel").click();
  await jobRow("busy pair").locator("button.btn-cancel").waitFor({ state: "detached", timeout: 30000 });
});

test("clearing history removes the finished jobs", async () => {
  await openDashboard();
  await page.locator("#jobs-table tbody tr").first().waitFor();
  await page.click("#clear-menu-btn");
  await page.click("text=Clear All Finished");
  await page.locator(".toast", { hasText: "Cleared all finished jobs" }).waitFor();
  await page.locator("#jobs-table", { hasText: "No jobs yet." }).waitFor();
  await page.locator("#stats-grid .stat-card", { hasText: "COMPLETED" }).locator(".stat-value", { hasText: "0" }).waitFor({ timeout: 15000 });
});
