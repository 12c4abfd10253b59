// The settings page's scripts (bandwidth rules through their dialog, the e-mail test line),
// the analytics page's report, and the folder dialog of the connection form, in a real
// browser.
import assert from "node:assert/strict";
import { mkdirSync, rmSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { freePort, launchBrowser, makeDataDir, removeDataDir, startServer } from "./varnel.mjs";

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

test("a rule's time says what the rule means when a time is left empty", async () => {
  // Saved through the dialog with the end time cleared, as a user leaves it.
  await page.goto(`${server.base}/settings`);
  await page.waitForSelector("text=No schedule rules. Transfers use the global bandwidth setting.");
  await page.click("text=+ Add Rule");
  await page.fill("#rule-name", "Open end");
  await page.fill("#rule-end", "");
  await page.click("text=Save Rule");
  await page.waitForSelector("#bw-rules >> text=Open end");
  // The others through the interface the dialog posts to.
  const cases = [
    ["Open start", "", "17:00"],
    ["No window", "", ""],
    ["Same times", "08:30", "08:30"],
    ["Overnight", "22:00", "06:00"],
  ];
  for (const [name, start, end] of cases) {
    const answer = await page.evaluate(async (body) => (await fetch("/api/bandwidth-schedules", {
      method: "POST",
      headers: { "Content-Type": "application/json", "X-CSRF-Token": getCookie("varnel_csrf") },
      body: JSON.stringify(body),
    })).json(), { name, days: "1", start_time: start, end_time: end, bandwidth_mbps: 1, priority: 0, enabled: 1 });
    assert.equal(answer.status, "ok", name);
  }
  await page.reload();
  await page.waitForSelector("#bw-rules >> text=Overnight");
  const times = Object.fromEntries(await page.$$eval("#bw-rules tr", (rows) => rows.map((r) => [r.cells[0].textContent, r.cells[2].textContent])));
  assert.deepEqual(times, {
    "Open end": "09:00 \u2192 midnight",
    "Open start": "00:00 \u2192 17:00",
    "No window": "Never (starts and ends at 00:00)",
    "Same times": "Never (starts and ends at 08:30)",
    "Overnight": "22:00 \u2192 06:00",
  });
  await page.evaluate(async () => {
    const headers = { "X-CSRF-Token": getCookie("varnel_csrf") };
    const { schedules } = await (await fetch("/api/bandwidth-schedules", { headers })).json();
    for (const rule of schedules) await fetch(`/api/bandwidth-schedules/${rule.id}/delete`, { method: "POST", headers });
  });
});

test("the theme button tells whether the light theme is on", async () => {
  await page.goto(`${server.base}/settings`);
  const button = page.getByRole("button", { name: "Light theme" });
  const pressed = () => button.getAttribute("aria-pressed");
  const start = await pressed();
  await button.click();
  assert.notEqual(await pressed(), start);
  assert.equal(await pressed(), (await page.getAttribute("html", "data-theme")) === "light" ? "true" : "false");
  await page.reload();
  assert.equal(await pressed(), (await page.getAttribute("html", "data-theme")) === "light" ? "true" : "false");
  await button.click();
  assert.equal(await pressed(), start);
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

test("analytics shows the custom range and the search panel only when asked for", async () => {
  await page.goto(`${server.base}/analytics`);
  await page.waitForSelector("text=Total Jobs");
  assert.equal(await page.isVisible("#custom-row"), false, "custom range before Custom");
  assert.equal(await page.isVisible("#search-area"), false, "search panel before a search");
  assert.equal(await page.isVisible("#search-sort"), false);
  await page.click("#custom-btn");
  assert.equal(await page.isVisible("#custom-row"), true);
  assert.equal(await page.isVisible("text=Apply"), true);
  await page.click("#custom-btn");
  assert.equal(await page.isVisible("#custom-row"), false, "Custom again closes it");

  await page.fill("#search-q", "report");
  await page.press("#search-q", "Enter");
  await page.waitForSelector("text=No files found matching \"report\"");
  assert.equal(await page.isVisible("#search-area"), true);
  assert.equal(await page.isVisible("#report"), false, "the report gives way to the results");
  await page.click("text=\u2715 Clear");
  assert.equal(await page.isVisible("#search-area"), false, "search panel after Clear");
  assert.equal(await page.isVisible("#report"), true);
});

test("a search under a custom period without dates covers the report's 7 days", async () => {
  await page.goto(`${server.base}/analytics`);
  await page.evaluate(() => {
    localStorage.setItem("varnel_analytics_period", "custom");
    localStorage.removeItem("varnel_analytics_from");
    localStorage.removeItem("varnel_analytics_to");
  });
  await page.reload();
  await page.waitForSelector("text=Total Jobs");
  await page.fill("#search-q", "x");
  const [request] = await Promise.all([
    page.waitForRequest((r) => r.url().includes("/api/analytics/search")),
    page.press("#search-q", "Enter"),
  ]);
  const q = new URL(request.url()).searchParams;
  const utc = (t) => Date.parse(t.replace(" ", "T") + "Z");
  const span = utc(q.get("end")) - utc(q.get("start"));
  assert.equal(span, 7 * 24 * 3600 * 1000, `window ${q.get("start")} to ${q.get("end")}`);
  assert.ok(Math.abs(utc(q.get("end")) - Date.now()) < 60000, "the window ends now");
  await page.evaluate(() => localStorage.removeItem("varnel_analytics_period"));
});

test("the update lines carry their marks and one \"v\" before the version", async () => {
  await page.goto(`${server.base}/settings`);
  let answer = { update_available: true, current_version: "1.0.0", latest_version: "v1.4.0", last_check: new Date().toISOString() };
  await page.route("**/api/update/check", (route) => route.fulfill({ contentType: "application/json", body: JSON.stringify(answer) }));
  await page.click("#update-check-btn");
  await page.locator("#update-status", { hasText: "available" }).waitFor();
  assert.equal(await page.textContent("#update-status .msg-ok"), "\u2705 v1.4.0 is available! You are running v1.0.0.");
  answer = { update_available: false, current_version: "1.0.0", latest_version: "", error: "Server returned 404", last_check: answer.last_check };
  await page.click("#update-check-btn");
  await page.locator("#update-status .msg-err").waitFor();
  assert.equal(await page.textContent("#update-status .msg-err"), "\u274C Server returned 404");
  answer = { update_available: false, current_version: "1.0.0", latest_version: "1.0.0", last_check: answer.last_check };
  await page.click("#update-check-btn");
  await page.locator("#update-status", { hasText: "latest version" }).waitFor();
  assert.equal(await page.textContent("#update-status .msg-ok"), "\u2705 You are running the latest version (v1.0.0).");
  await page.unroute("**/api/update/check");
});

test("a passphrase of four two-byte letters exports and restores from the page", async () => {
  const pass = "\u00e4\u00e4\u00e4\u00e4"; // 4 characters, 8 bytes of UTF-8, as the server counts
  await page.goto(`${server.base}/settings`);
  await page.fill("#export_passphrase", pass);
  await page.fill("#export_confirm", pass);
  const [download] = await Promise.all([page.waitForEvent("download"), page.click("#export-btn")]);
  await page.locator("#export-result", { hasText: "Backup downloaded successfully!" }).waitFor();
  const file = path.join(dir, "umlaut.varnel-backup");
  await download.saveAs(file);

  page.once("dialog", (d) => d.accept());
  await page.setInputFiles("#backup_file", file);
  await page.fill("#import_passphrase", pass);
  await page.click("#import-btn");
  await page.locator("#import-result", { hasText: "Restore complete!" }).waitFor({ timeout: 30000 });
  await page.waitForNavigation({ timeout: 30000 });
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

test("a server folder that cannot be listed is not chosen, and its path stays shown", async () => {
  mkdirSync(path.join(dir, "pick", "gone"), { recursive: true });
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#local_base_path", path.join(dir, "pick"));
  await page.click("text=Browse");
  await page.waitForSelector("#folder-dialog .browse-list >> text=gone");
  // Removed after the listing: opening it fails, and the dialog must not fall back to the
  // folder it was in.
  rmSync(path.join(dir, "pick", "gone"), { recursive: true });
  await page.click("#folder-dialog .browse-list >> text=gone");
  await page.locator("#folder-dialog .browse-list", { hasText: "Cannot read directory" }).waitFor();
  assert.equal(await page.textContent("#folder-dialog code"), path.join(dir, "pick", "gone"));
  await page.click("#folder-dialog >> text=Select This Folder");
  await page.locator("#folder-dialog .browse-list", { hasText: "Cannot select this folder: Cannot read directory" }).waitFor();
  assert.equal(await page.isVisible("#folder-dialog"), true);
  await page.click("#folder-dialog >> text=Cancel");
  assert.equal(await page.inputValue("#local_base_path"), path.join(dir, "pick"));
  assert.deepEqual(pageErrors, []);
});

test("Up after a server folder that could not be listed lists the folder it was opened from", async () => {
  const base = path.join(dir, "up", "files");
  mkdirSync(path.join(base, "noread"), { recursive: true });
  mkdirSync(path.join(base, "kept"), { recursive: true });
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#local_base_path", base);
  await page.click("text=Browse");
  await page.waitForSelector("#folder-dialog .browse-list >> text=noread");
  // Gone once listed, so its listing fails for every user, root too.
  rmSync(path.join(base, "noread"), { recursive: true });
  await page.click("#folder-dialog .browse-list >> text=noread");
  await page.locator("#folder-dialog .browse-list", { hasText: "Cannot read directory" }).waitFor();
  assert.equal(await page.textContent("#folder-dialog code"), path.join(base, "noread"));
  await page.click('#folder-dialog button:has-text("Up")');
  await page.waitForSelector("#folder-dialog .browse-list >> text=kept");
  assert.equal(await page.textContent("#folder-dialog code"), base);
  // The folder listed is a folder again: it can be chosen.
  await page.click("#folder-dialog >> text=Select This Folder");
  assert.equal(await page.inputValue("#local_base_path"), base);
  assert.deepEqual(pageErrors, []);
});

test("Up after a first folder that could not be listed lists that folder's parent", async () => {
  const base = path.join(dir, "up-first");
  mkdirSync(path.join(base, "sibling"), { recursive: true });
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#local_base_path", path.join(base, "missing"));
  await page.click("text=Browse");
  await page.locator("#folder-dialog .browse-list", { hasText: "Cannot read directory" }).waitFor();
  await page.click('#folder-dialog button:has-text("Up")');
  await page.waitForSelector("#folder-dialog .browse-list >> text=sibling");
  assert.equal(await page.textContent("#folder-dialog code"), base);
  await page.click("#folder-dialog >> text=Cancel");
  assert.deepEqual(pageErrors, []);
});

test("the pair form's folder dialog of a remote connection offers none of the server's disks", async () => {
  // An SFTP connection to a port nothing listens on: its listing fails at once.
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#name", "Gone server");
  await page.selectOption("#protocol", "sftp");
  await page.fill('fieldset[data-protocol="sftp"] input[name="host"]', "127.0.0.1");
  await page.fill('fieldset[data-protocol="sftp"] input[name="port"]', String(await freePort()));
  await page.fill('fieldset[data-protocol="sftp"] input[name="username"]', "nobody");
  await page.fill('fieldset[data-protocol="sftp"] input[name="base_path"]', "/data");
  await Promise.all([page.waitForNavigation(), page.click("form#connection-form button[type=submit]")]);
  await page.goto(`${server.base}/pairs/new`);
  await page.selectOption("#src_connection_id", { label: "Gone server (sftp)" });
  await page.fill("#src_subpath", "kept");
  await page.click('[data-side="src"] >> text=Browse');
  await page.locator("#folder-dialog .browse-list", { hasText: "No subfolders" }).waitFor({ timeout: 20000 });
  for (const label of ["My PC", "Home", "Downloads", "New Folder"])
    assert.equal(await page.isVisible(`#folder-dialog button:has-text("${label}")`), false, label);
  assert.equal(await page.isVisible('#folder-dialog button:has-text("Up")'), true);
  // The path shown is the folder that was tried, not "/".
  assert.equal(await page.textContent("#folder-dialog code"), "/data");
  // A folder that could not be listed is not chosen without a word.
  await page.click("#folder-dialog >> text=Select This Folder");
  await page.locator("#folder-dialog .browse-list", { hasText: "Cannot select this folder: Cannot read directory" }).waitFor();
  assert.equal(await page.isVisible("#folder-dialog"), true);
  await page.click("#folder-dialog >> text=Cancel");
  assert.equal(await page.inputValue("#src_subpath"), "kept");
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
