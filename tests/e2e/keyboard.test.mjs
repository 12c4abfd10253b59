// The pages with the keyboard alone: sign in, make a connection and a pair (its source folder
// picked in the folder dialog), run it, open its job page and a workflow's node dialog. Every
// dialog takes the focus when it opens, keeps Tab inside, closes on Escape and gives the
// focus back to the control that opened it.
import assert from "node:assert/strict";
import { mkdirSync, writeFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { focusInside, launchBrowser, makeDataDir, startServer, tabTo, tearDown, waitUntil } from "./varnel.mjs";

const user = "admin";
const password = "Secret123";

let dir;
let server;
let browser;
let context;
let page;
const pageErrors = [];
let workflowId;

before(async () => {
  dir = makeDataDir();
  mkdirSync(path.join(dir, "data", "in"), { recursive: true });
  mkdirSync(path.join(dir, "data", "out"), { recursive: true });
  writeFileSync(path.join(dir, "data", "in", "report.txt"), "numbers");
  server = await startServer(dir);
  browser = await launchBrowser();
  context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
});

after(async () => {
  await tearDown({ context, browser, server, dir });
});

async function typeInto(selector, text) {
  await tabTo(page, selector);
  await page.keyboard.type(text);
}

// Enter on the focused control, waiting for the page it leads to.
async function enterAndWait() {
  await Promise.all([page.waitForNavigation(), page.keyboard.press("Enter")]);
}

// The focused element, for messages and for checking where the focus went back to.
function focused() {
  return page.evaluate(() => {
    const e = document.activeElement;
    return e ? `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""} ${(e.textContent || "").trim().slice(0, 40)}` : "none";
  });
}

// Opens a dialog with Enter (or the key given) on the control that opener selects, checks
// that it took the focus and, when modal, keeps Tab inside, closes it with Escape and checks
// the focus went back.
async function dialogRoundTrip(opener, dialog, { key = "Enter", modal = true } = {}) {
  await tabTo(page, opener);
  const before = await focused();
  await page.keyboard.press(key);
  await page.waitForSelector(`${dialog}.open`);
  await waitUntil(() => focusInside(page, dialog), 10000, `the focus inside ${dialog}`);
  for (let i = 0; modal && i < 25; i++) {
    await page.keyboard.press(i % 5 === 4 ? "Shift+Tab" : "Tab");
    assert.ok(await focusInside(page, dialog), `Tab left ${dialog}: ${await focused()}`);
  }
  await page.keyboard.press("Escape");
  await waitUntil(() => page.evaluate((d) => !document.querySelector(d).classList.contains("open"), dialog), 10000, `${dialog} to close`);
  assert.equal(await focused(), before, `the focus went back to what opened ${dialog}`);
}

test("sign in, make a connection and a pair with the folder dialog, run it and open its job page", async () => {
  await page.goto(`${server.base}/setup`);
  await typeInto("#username", user);
  await typeInto("#password", password);
  await typeInto("#confirm_password", password);
  await enterAndWait();
  await typeInto("#username", user);
  await typeInto("#password", password);
  await enterAndWait();
  assert.equal(new URL(page.url()).pathname, "/dashboard");

  // The closed help panel's close button is out of the tab order.
  for (let i = 0; i < 30; i++) {
    await page.keyboard.press("Tab");
    assert.equal(await focusInside(page, "#help-panel"), false, `Tab reached the closed help panel (${i + 1} presses)`);
  }
  await page.goto(`${server.base}/dashboard`);
  await tabTo(page, 'nav a[href="/connections"]');
  await enterAndWait();
  await tabTo(page, 'a[href="/connections/new"]');
  await enterAndWait();
  await typeInto("#name", "Data");
  await typeInto("#local_base_path", path.join(dir, "data"));
  await page.keyboard.press("Enter");
  await page.waitForURL((u) => u.pathname === "/connections");

  await tabTo(page, 'nav a[href="/pairs"]');
  await enterAndWait();
  await tabTo(page, 'a[href="/pairs/new"]');
  await enterAndWait();
  await typeInto("#name", "Keyboard copy");
  await tabTo(page, "#src_connection_id");
  await page.keyboard.press("ArrowDown");
  await tabTo(page, "#dst_connection_id");
  await page.keyboard.press("ArrowDown");
  assert.equal(await page.inputValue("#src_connection_id"), await page.inputValue("#dst_connection_id"));

  // The folder dialog: the focus goes in, Tab stays in it (not the form behind), a folder
  // opens with Enter, and choosing it gives the focus back to Browse.
  await dialogRoundTrip('[data-side="src"] button:text-is("Browse")', "#folder-dialog");
  await page.keyboard.press("Enter");
  await page.waitForSelector("#folder-dialog.open");
  await tabTo(page, '#folder-dialog .browse-entry:has-text("in")');
  await page.keyboard.press("Enter");
  await page.locator("#folder-dialog code", { hasText: path.join(dir, "data", "in") }).waitFor();
  await tabTo(page, '#folder-dialog button:text-is("Select This Folder")');
  await page.keyboard.press("Enter");
  await waitUntil(() => page.evaluate(() => !document.getElementById("folder-dialog").classList.contains("open")), 10000, "the dialog to close");
  assert.match(await focused(), /^button Browse/);
  assert.equal(await page.inputValue("#src_subpath"), "in");
  await typeInto("#dst_subpath", "out");
  await tabTo(page, 'form#pair-form button[type="submit"]');
  await enterAndWait();
  assert.equal(new URL(page.url()).pathname, "/pairs");

  await tabTo(page, '#pairs-table button:text-is("Run")');
  await page.keyboard.press("Enter");
  await page.locator("#pairs-table button", { hasText: "Started" }).waitFor();

  // The dashboard's table is polled; its links keep their ids, so the focus survives a poll.
  await tabTo(page, 'nav a[href="/dashboard"]', { back: true });
  await enterAndWait();
  // The job page does not poll: open it once the run has ended.
  await page.locator("#jobs-table", { hasText: "Completed \u2014 100%" }).waitFor({ timeout: 60000 });
  // The Clear History menu is a small pop-up, not modal: Escape closes it all the same.
  await dialogRoundTrip("#clear-menu-btn", "#clear-menu", { modal: false });
  await tabTo(page, "#jobs-table a[href^='/jobs/']");
  await enterAndWait();
  assert.match(new URL(page.url()).pathname, /^\/jobs\//);
  await page.locator("#job-files .file-path", { hasText: "report.txt" }).waitFor();
  await dialogRoundTrip('nav button[aria-label="Help"]', "#help-panel");
  assert.deepEqual(pageErrors, []);
});

test("a workflow's node dialog, the bandwidth-rule dialog and the analytics details, by keyboard", async () => {
  await page.goto(`${server.base}/workflows/new`);
  await typeInto("#name", "Keyboard flow");
  await page.keyboard.press("Enter");
  await page.waitForURL((u) => /\/workflows\/[^/]+\/edit$/.test(u.pathname));
  workflowId = new URL(page.url()).pathname.split("/")[2];
  await dialogRoundTrip('button:text-is("+ Add Node")', "#node-modal");
  await dialogRoundTrip('button:text-is("+ Add Edge")', "#edge-modal");

  await page.goto(`${server.base}/settings`);
  await page.locator("#bw-rules", { hasText: "No schedule rules" }).waitFor();
  await dialogRoundTrip('button:text-is("+ Add Rule")', "#rule-modal");

  await page.goto(`${server.base}/analytics`);
  await page.locator(".stat-card", { hasText: "Total Jobs" }).waitFor();
  await dialogRoundTrip('button.stat-card:has-text("Total Jobs")', "#detail-modal", { key: " " });
  assert.deepEqual(pageErrors, []);
});

test("a workflow run's node steps open from its row by keyboard", async () => {
  const id = workflowId;
  const node = await page.evaluate(async (wf) => {
    const r = await fetch(`/api/workflows/${wf}/nodes`, {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": getCookie("varnel_csrf") },
      body: JSON.stringify({ type: "log", label: "Say done", config: JSON.stringify({ message: "done" }), position_x: 0, position_y: 0 }),
    });
    return r.json();
  }, id);
  assert.equal(node.status, "ok");
  await page.goto(`${server.base}/workflows/${id}`);
  await tabTo(page, "#run-now");
  await Promise.all([page.waitForNavigation({ timeout: 30000 }), page.keyboard.press("Enter")]);
  await waitUntil(async () => {
    if ((await page.locator("#runs-table .state-COMPLETED").count()) > 0) return true;
    await page.reload();
    return false;
  }, 30000, "the run to complete");
  await dialogRoundTrip("#runs-table .link-button", "#run-modal");
  assert.deepEqual(pageErrors, []);
});
