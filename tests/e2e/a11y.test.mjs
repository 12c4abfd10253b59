// Every page as axe-core (pinned in package.json) reads it against the WCAG 2.2 A and AA
// rules, with not one rule switched off: every signed-in page and every dialog, panel and
// pop-up open, at 390 px and 1400 px, in both themes; the job pages at 320 px too.
import assert from "node:assert/strict";
import { mkdirSync, readFileSync, writeFileSync } from "node:fs";
import { createRequire } from "node:module";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  createLocalConnection,
  createWorkflow,
  jsonCall,
  launchBrowser,
  makeDataDir,
  openPage,
  setTheme,
  setUpAdmin,
  sidewaysScroll,
  startServer,
  tearDown,
  waitUntil,
} from "./varnel.mjs";

const axeSource = readFileSync(createRequire(import.meta.url).resolve("axe-core/axe.min.js"), "utf8");
const tags = ["wcag2a", "wcag2aa", "wcag21a", "wcag21aa", "wcag22aa"];
const user = "admin";
const password = "Secret123";
const widths = [390, 1400];
const themes = ["dark", "light"];

let dir;
let server;
let browser;
let context;
let page;
const pageErrors = [];
const ids = {};

const api = (method, url, body) => jsonCall(page, method, url, body);

async function newPair(name, src, dst) {
  await createLocalConnection(page, server.base, `${name} source`, src);
  await createLocalConnection(page, server.base, `${name} destination`, dst);
  await page.goto(`${server.base}/pairs/new`);
  await page.fill("#name", name);
  await page.uncheck("#enabled");
  await page.selectOption("#src_connection_id", { label: `${name} source (local)` });
  await page.selectOption("#dst_connection_id", { label: `${name} destination (local)` });
  await page.selectOption("#sched-kind", "daily");
  await Promise.all([page.waitForNavigation(), page.click("form#pair-form button[type=submit]")]);
  const edit = await page.locator("#pairs-table tr", { hasText: name }).locator("a", { hasText: "Edit" }).getAttribute("href");
  return edit.split("/")[2];
}

// The job ids the dashboard's first page lists, newest first.
async function listedJobs() {
  const html = await (await page.request.get(`${server.base}/api/dashboard/jobs?per_page=100`)).text();
  return [...html.matchAll(/href="\/jobs\/([^"]+)"/g)].map((m) => m[1]);
}

// Runs the pair and waits for its new job to end; returns that job's id.
async function runToEnd(pair) {
  const before = await listedJobs();
  assert.equal((await api("POST", `/api/pairs/${pair}/run`)).status, "ok");
  let job;
  await waitUntil(async () => {
    job = (await listedJobs()).find((id) => !before.includes(id));
    if (!job) return false;
    const html = await (await page.request.get(`${server.base}/jobs/${job}`)).text();
    return /id="job-status">(COMPLETED|FAILED)</.test(html);
  }, 60000, "the job to end");
  return job;
}

before(async () => {
  dir = makeDataDir();
  server = await startServer(dir);
  browser = await launchBrowser();
  ({ context, page } = await openPage(browser, pageErrors));

  // The two pages before sign-in, as a new user meets them.
  await page.goto(`${server.base}/setup`);
  ids.setupViolations = await violations("setup");
  await setUpAdmin(page, server.base, user, password);

  // A job that copied its files and skipped them the second time, one in which a file
  // failed (a folder stands where it must go), a bandwidth rule and a workflow that ran.
  const root = (...p) => {
    const f = path.join(dir, ...p);
    mkdirSync(f, { recursive: true });
    return f;
  };
  writeFileSync(path.join(root("ok", "src"), "a-file-with-a-rather-long-name.txt"), "data");
  writeFileSync(path.join(root("ok", "src", "sub"), "b.txt"), "more");
  const ok = await newPair("Nightly copy of the accounting share", root("ok", "src"), root("ok", "dst"));
  await runToEnd(ok);
  ids.job = await runToEnd(ok);
  writeFileSync(path.join(root("bad", "src"), "fine.txt"), "fine");
  writeFileSync(path.join(root("bad", "src"), "clash.txt"), "data");
  root("bad", "dst", "clash.txt", "inside");
  const bad = await newPair("Failing pair", root("bad", "src"), root("bad", "dst"));
  ids.failedJob = await runToEnd(bad);
  ids.pair = ok;
  await page.goto(`${server.base}/connections`);
  ids.connection = (await page.locator("#connections-table tr", { hasText: "Failing pair source" }).locator("a", { hasText: "Edit" }).getAttribute("href")).split("/")[2];

  assert.equal((await api("POST", "/api/bandwidth-schedules", {
    name: "Office hours", days: "1,2,3,4,5", start_time: "09:00", end_time: "17:00", bandwidth_mbps: 10, priority: 1, enabled: 1,
  })).status, "ok");

  ids.workflow = await createWorkflow(page, server.base, "Nightly chain");
  for (const [type, label, config] of [["trigger", "Start", { mode: "manual" }], ["log", "Say done", { message: "done" }]])
    assert.equal((await api("POST", `/api/workflows/${ids.workflow}/nodes`, { type, label, config: JSON.stringify(config), position_x: 0, position_y: 0 })).status, "ok");
  assert.equal((await api("POST", `/api/workflows/${ids.workflow}/run`)).status, "ok");
  await page.goto(`${server.base}/workflows/${ids.workflow}`);
  await waitUntil(async () => {
    if ((await page.locator("#runs-table .state-COMPLETED").count()) > 0) return true;
    await page.reload();
    return false;
  }, 30000, "the workflow run to complete");
});

after(async () => {
  await tearDown({ context, browser, server, dir });
});

// The violations axe finds on the page as it stands, one line each. Polled fragments are not
// swapped while axe reads the page, so it never reads a node that goes away.
async function violations(where, on = page) {
  await on.evaluate(axeSource);
  const found = await on.evaluate(async (runTags) => {
    window.__axeRunning = true;
    if (!window.__axeHold) {
      window.__axeHold = true;
      document.body.addEventListener("htmx:beforeSwap", (e) => {
        if (window.__axeRunning) e.detail.shouldSwap = false;
      });
    }
    try {
      const r = await axe.run(document, { runOnly: { type: "tag", values: runTags }, resultTypes: ["violations"] });
      return r.violations.map((v) => `${v.id} (${v.impact}): ${v.nodes.slice(0, 4).map((n) => `${n.target.join(" ")} — ${n.failureSummary.replace(/\s+/g, " ")}`).join(" | ")}`);
    } finally {
      window.__axeRunning = false;
    }
  }, tags);
  return found.map((v) => `${where}: ${v}`);
}

// The page loaded as its scripts draw it (what they fetch after load included).
async function settled(name) {
  await waitUntil(() => page.evaluate(() => !/Loading/.test(document.body.innerText)), 60000, `${name} to load`);
}

// The violations at every width and theme, with open() putting the page in the state to read.
async function everywhere(name, open) {
  const found = [];
  for (const width of widths) {
    await page.setViewportSize({ width, height: 900 });
    await open();
    for (const theme of themes) {
      await setTheme(page, theme);
      found.push(...(await violations(`${name} at ${width} px, ${theme}`)));
    }
  }
  await setTheme(page, "dark");
  await page.setViewportSize({ width: 1400, height: 900 });
  return found;
}

function pages() {
  return [
    ["dashboard", "/dashboard"],
    ["connections", "/connections"],
    ["connection-new", "/connections/new"],
    ["connection-edit", `/connections/${ids.connection}/edit`],
    ["pairs", "/pairs"],
    ["pair-new", "/pairs/new"],
    ["pair-edit", `/pairs/${ids.pair}/edit`],
    ["job", `/jobs/${ids.job}`],
    ["failed-job", `/jobs/${ids.failedJob}`],
    ["workflows", "/workflows"],
    ["workflow-new", "/workflows/new"],
    ["workflow-edit", `/workflows/${ids.workflow}/edit`],
    ["workflow-detail", `/workflows/${ids.workflow}`],
    ["analytics", "/analytics"],
    ["audit", "/audit"],
    ["settings", "/settings"],
  ];
}

async function goTo(url) {
  await page.goto(`${server.base}${url}`);
  await settled(url);
}

// A dialog is read once it is open and drawn where it stays.
async function opened(selector) {
  await page.waitForSelector(`${selector}.open`);
  await page.waitForFunction((s) => {
    const el = document.querySelector(s);
    return el.getAnimations({ subtree: true }).every((a) => a.playState !== "running");
  }, selector);
}

test("the setup and sign-in pages break no WCAG 2.2 A or AA rule", async () => {
  const other = await browser.newContext();
  const login = await other.newPage();
  await login.goto(`${server.base}/login`);
  const found = await violations("login", login);
  await other.close();
  assert.deepEqual([...ids.setupViolations, ...found], []);
});

test("every signed-in page breaks no WCAG 2.2 A or AA rule, at 390 and 1400 px, in both themes", async () => {
  const found = [];
  for (const [name, url] of pages()) found.push(...(await everywhere(name, () => goTo(url))));
  assert.deepEqual(found, []);
  assert.deepEqual(pageErrors, []);
});

test("the job pages at 320 px break no rule and their file lists need no sideways scroll", async () => {
  const found = [];
  await page.setViewportSize({ width: 320, height: 800 });
  try {
    for (const [name, url] of [["job", `/jobs/${ids.job}`], ["failed-job", `/jobs/${ids.failedJob}`]]) {
      await goTo(url);
      await page.locator("#job-files tbody tr").first().waitFor();
      for (const theme of themes) {
        await setTheme(page, theme);
        found.push(...(await violations(`${name} at 320 px, ${theme}`)));
      }
      const side = await sidewaysScroll(page);
      if (side) found.push(`${name} at 320 px: ${JSON.stringify(side)}`);
      const cut = await page.$$eval("#job-files .table-wrap", (wraps) => wraps.filter((w) => w.scrollWidth > w.clientWidth + 1).map((w) => `${w.scrollWidth} px in ${w.clientWidth} px`));
      for (const line of cut) found.push(`${name} at 320 px: the file list is ${line}`);
    }
  } finally {
    await setTheme(page, "dark");
    await page.setViewportSize({ width: 1400, height: 900 });
  }
  assert.deepEqual(found, []);
});

test("every protocol's section of the connection form breaks no rule", async () => {
  const found = [];
  for (const [protocol, auth] of [["sftp", "password"], ["sftp", "ssh_key"], ["smb"], ["s3"], ["webdav"], ["ftp"]]) {
    found.push(...(await everywhere(`connection form, ${protocol}${auth ? ` ${auth}` : ""}`, async () => {
      await goTo("/connections/new");
      await page.selectOption("#protocol", protocol);
      if (auth) await page.selectOption("#auth_method", auth);
    })));
  }
  assert.deepEqual(found, []);
});

test("every dialog, panel and pop-up open breaks no rule", async () => {
  const states = [
    ["help panel", async () => {
      await goTo(`/jobs/${ids.failedJob}`);
      await page.click('nav button[aria-label="Help"]');
      await opened("#help-panel");
      await page.locator("#help-body h3").waitFor();
    }],
    ["Clear History menu", async () => {
      await goTo("/dashboard");
      await page.click("#clear-menu-btn");
      await opened("#clear-menu");
    }],
    ["folder dialog of the connection form", async () => {
      await goTo("/connections/new");
      await page.fill("#local_base_path", dir);
      await page.click("text=Browse");
      await opened("#folder-dialog");
      await page.locator("#folder-dialog .browse-entry").first().waitFor();
    }],
    ["folder dialog of the pair form", async () => {
      await goTo(`/pairs/${ids.pair}/edit`);
      await page.click('[data-side="src"] >> text=Browse');
      await opened("#folder-dialog");
      await page.locator("#folder-dialog .browse-list li").first().waitFor();
    }],
    ["node dialog with the schedule builder", async () => {
      await goTo(`/workflows/${ids.workflow}/edit`);
      await page.locator("#nodes-table tr", { hasText: "Start" }).locator("button", { hasText: "Edit" }).click();
      await opened("#node-modal");
      await page.selectOption("#trigger-mode", "schedule");
      await page.selectOption("#sched-kind", "weekly");
    }],
    ["edge dialog", async () => {
      await goTo(`/workflows/${ids.workflow}/edit`);
      await page.click("text=+ Add Edge");
      await opened("#edge-modal");
    }],
    ["run steps dialog", async () => {
      await goTo(`/workflows/${ids.workflow}`);
      await page.click("#runs-table .link-button");
      await opened("#run-modal");
      await page.locator("#run-modal-body table").waitFor();
    }],
    ["bandwidth rule dialog", async () => {
      await goTo("/settings");
      await page.locator("#bw-rules button", { hasText: "Edit" }).click();
      await opened("#rule-modal");
    }],
    ...["Total Jobs", "Completed", "Failed"].map((card) => [`analytics details of ${card}`, async () => {
      await goTo("/analytics");
      await page.click(`button.stat-card:has-text("${card}")`);
      await opened("#detail-modal");
    }]),
    ["analytics file search", async () => {
      await goTo("/analytics");
      await page.fill("#search-q", "*.txt");
      await page.keyboard.press("Enter");
      await page.locator("#search-results table").waitFor();
    }],
  ];
  const found = [];
  for (const [name, open] of states) found.push(...(await everywhere(name, open)));
  assert.deepEqual(found, []);
  assert.deepEqual(pageErrors, []);
});
