// The settings page's scripts (bandwidth rules through their dialog, the e-mail test line),
// the analytics page's report, and the folder dialog of the connection form, in a real
// browser.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { launchBrowser, makeDataDir, removeDataDir, startServer } from "./varnel.mjs";

const user = "admin";
const password = "Secret123";

let dir;
let server;
let browser;
let context;
let page;
const pageErrors = [];

before(async () => {
  dir = makeDataDir();
  mkdirSync(path.join(dir, "pick", "inner"), { recursive: true });
  server = await startServer(dir);
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  await page.goto(`${server.base}/setup`);
  await page.fill("#username", user);
  await page.fill("#password", password);
  await page.fill("#confirm_password", password);
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  await page.fill("#username", user);
  await page.fill("#password", password);
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
});

after(async () => {
  await context?.close();
  await browser?.close();
  if (server) await server.stop();
  if (dir) removeDataDir(dir);
});

test("bandwidth rules are added, edited and deleted through the dialog", async () => {
  await page.goto(`${server.base}/settings`);
  await page.waitForSelector("text=No schedule rules. Transfers use the global bandwidth setting.");
  assert.match(await page.textContent("#bw-active"), /No schedule active — using global bandwidth settings\./);

  await page.click("text=+ Add Rule");
  assert.equal(await page.textContent("#rule-title"), "Add Schedule Rule");
  await page.fill("#rule-name", "<b>Office</b>");
  await page.click("text=Every Day");
  await page.fill("#rule-start", "00:00");
  await page.fill("#rule-end", "23:59");
  await page.click("text=Save Rule");
  await page.waitForSelector("#bw-rules >> text=Every day");
  const row = await page.textContent("#bw-rules tr");
  assert.match(row, /<b>Office<\/b>/); // inserted as text
  assert.match(row, /10 MB\/s/);
  assert.match(row, /On/);

  await page.click("#bw-rules >> text=Edit");
  assert.equal(await page.textContent("#rule-title"), "Edit Schedule Rule");
  assert.equal(await page.inputValue("#rule-name"), "<b>Office</b>");
  await page.fill("#rule-limit", "0");
  await page.click("text=Weekends");
  await page.click("text=Save Rule");
  await page.waitForSelector("#bw-rules >> text=Weekends");
  assert.match(await page.textContent("#bw-rules tr"), /Unlimited/);

  page.once("dialog", (d) => d.accept());
  await page.click("#bw-rules >> text=Delete");
  await page.waitForSelector("text=No schedule rules. Transfers use the global bandwidth setting.");
});

test("the e-mail test shows the server's answer as an error line", async () => {
  await page.goto(`${server.base}/settings`);
  await page.click("text=Send Test Email");
  await page.waitForSelector("#email-test-result .msg-err");
  assert.match(await page.textContent("#email-test-result"), /No recipient for test email/);
  assert.equal(await page.textContent("#email-test-btn"), "Send Test Email");
});

test("the priority preview follows the slider", async () => {
  await page.goto(`${server.base}/settings`);
  await page.fill("#priority_ratio", "70");
  assert.equal(await page.textContent("#normal-share"), "30%");
});

test("the analytics report loads its cards", async () => {
  await page.goto(`${server.base}/analytics`);
  await page.waitForSelector("text=Total Jobs");
  assert.match(await page.textContent("#report"), /No transfers in this period/);
  await page.fill("#search-q", "*.pdf");
  await page.press("#search-q", "Enter");
  await page.waitForSelector("text=No files found matching \"*.pdf\"");
});

test("the connection form's folder dialog picks a folder of the server", async () => {
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#local_base_path", path.join(dir, "pick"));
  await page.click("text=Browse");
  await page.waitForSelector("#folder-dialog .browse-list >> text=inner");
  await page.click("#folder-dialog .browse-list >> text=inner");
  await page.waitForSelector(`#folder-dialog code >> text="${path.join(dir, "pick", "inner")}"`);
  await page.click("text=Select This Folder");
  assert.equal(await page.inputValue("#local_base_path"), path.join(dir, "pick", "inner"));
  assert.deepEqual(pageErrors, []);
});

test("the pair form's folder dialog turns a local folder into a sub-path", async () => {
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#name", "Pick base");
  await page.fill("#local_base_path", path.join(dir, "pick"));
  await Promise.all([page.waitForNavigation(), page.click("form#connection-form button[type=submit]")]);
  await page.goto(`${server.base}/pairs/new`);
  await page.click('[data-side="src"] >> text=Browse');
  assert.equal(await page.textContent("#src-result"), "Select a connection first");
  await page.selectOption("#src_connection_id", { label: "Pick base (local)" });
  await page.click('[data-side="src"] >> text=Browse');
  await page.click("#folder-dialog .browse-list >> text=inner");
  await page.waitForSelector(`#folder-dialog code >> text="${path.join(dir, "pick", "inner")}"`);
  await page.click("text=Select This Folder");
  assert.equal(await page.inputValue("#src_subpath"), "inner");
  assert.deepEqual(pageErrors, []);
});
