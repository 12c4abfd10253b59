// Connections and transfer pairs in a real browser: a local connection made and tested, and a
// copy pair between two temporary folders with a filter and a schedule from the builder,
// read back unchanged.
import assert from "node:assert/strict";
import { mkdirSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import {
  createLocalConnection as addLocalConnection,
  launchBrowser,
  makeDataDir,
  setUpAdmin,
  shotsDir,
  startServer,
  tearDown,
} from "./varnel.mjs";

const user = "admin";
const password = "Secret123";
const shots = shotsDir();

let dir;
let server;
let browser;
let context;
let page;
let srcDir;
let dstDir;

before(async () => {
  dir = makeDataDir();
  srcDir = path.join(dir, "src");
  dstDir = path.join(dir, "dst");
  mkdirSync(path.join(srcDir, "in"), { recursive: true });
  mkdirSync(dstDir, { recursive: true });
  server = await startServer(dir);
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();

  await setUpAdmin(page, server.base, user, password);
  assert.equal(new URL(page.url()).pathname, "/dashboard");
});

after(async () => {
  await tearDown({ context, browser, server, dir });
  console.log(`screenshots in ${shots}`);
});

async function submit(selector = "form#connection-form button[type=submit]") {
  await Promise.all([page.waitForNavigation(), page.click(selector)]);
}

async function createLocalConnection(name, base) {
  await addLocalConnection(page, server.base, name, base);
  assert.equal(new URL(page.url()).pathname, "/connections");
}

test("a local connection is created, tested in the form and from the list", async () => {
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#name", "Source folder");

  // Another protocol's fields show only while it is chosen, and never post.
  await page.selectOption("#protocol", "sftp");
  assert.equal(await page.inputValue('fieldset[data-protocol="sftp"] input[name="port"]'), "22");
  await page.fill('fieldset[data-protocol="sftp"] input[name="host"]', "sftp.invalid");
  await page.selectOption("#protocol", "smb");
  assert.equal(await page.inputValue('fieldset[data-protocol="smb"] input[name="port"]'), "445");
  assert.equal(await page.inputValue('fieldset[data-protocol="smb"] input[name="host"]'), "sftp.invalid");
  await page.selectOption("#protocol", "local");
  assert.equal(await page.isVisible('fieldset[data-protocol="smb"]'), false);

  await page.fill('fieldset[data-protocol="local"] input[name="base_path"]', srcDir);
  await page.click("#test-button");
  await page.waitForFunction(() => /successful|\u2717/.test(document.getElementById("test-result").textContent));
  assert.equal(await page.textContent("#test-result"), "\u2713 Connection successful");
  await page.screenshot({ path: path.join(shots, "connection-form.png"), fullPage: true });
  await submit();
  assert.equal(new URL(page.url()).pathname, "/connections");

  const row = page.locator("#connections-table tr", { hasText: "Source folder" });
  await row.locator(".status-dot[title=Online]").waitFor();
  assert.equal(await row.locator("td").nth(2).textContent(), srcDir);
  assert.equal((await row.locator(".tested-at").textContent()).trim(), "-");
  await row.locator("button", { hasText: "Test" }).click();
  await row.locator("button", { hasText: "\u2713 OK" }).waitFor();
  assert.match(await row.locator(".tested-at").textContent(), /^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d$/);
  await page.screenshot({ path: path.join(shots, "connections-list.png"), fullPage: true });

  // What the hidden SMB section held was not stored.
  await row.locator("a", { hasText: "Edit" }).click();
  await page.waitForSelector("text=Edit Connection");
  assert.equal(await page.inputValue('fieldset[data-protocol="sftp"] input[name="host"]'), "");
  assert.equal(await page.inputValue('fieldset[data-protocol="local"] input[name="base_path"]'), srcDir);
});

test("a copy pair with a filter and a built schedule reads back unchanged", async () => {
  await createLocalConnection("Destination folder", dstDir);
  await page.goto(`${server.base}/pairs/new`);
  await page.fill("#name", "Nightly copy");
  // Disabled, so none of the schedules below can start it while the tests run.
  await page.uncheck("#enabled");
  assert.equal(await page.inputValue("#mode"), "copy");
  assert.match(await page.textContent("#mode-description"), /Skip files that already exist/);

  await page.selectOption("#sched-kind", "weekly");
  await page.click('.day-btn[data-day="0"]');
  await page.click('.day-btn[data-day="1"]');
  await page.selectOption("#sched-weekly-hour", "6");
  await page.selectOption("#sched-weekly-minute", "30");
  assert.equal(await page.inputValue("#schedule"), "30 6 * * 1,0");
  assert.equal(await page.textContent("#schedule-summary"), "Runs weekly on Mon, Sun at 06:30");

  await page.selectOption("#src_connection_id", { label: "Source folder (local)" });
  await page.fill("#src_subpath", "in");
  await page.selectOption("#dst_connection_id", { label: "Destination folder (local)" });
  await page.fill("#filter_include", "*.txt");
  await page.click('[data-side="src"] button:has-text("Test")');
  await page.waitForFunction(() => /Connected|\u2717/.test(document.getElementById("src-result").textContent));
  assert.equal(await page.textContent("#src-result"), `\u2713 Connected: ${srcDir}/in`);
  await page.screenshot({ path: path.join(shots, "pair-form.png"), fullPage: true });
  await submit("form#pair-form button[type=submit]");
  assert.equal(new URL(page.url()).pathname, "/pairs");

  const row = page.locator("#pairs-table tr", { hasText: "Nightly copy" });
  assert.match(await row.textContent(), new RegExp(`${srcDir}/in`));
  assert.match(await row.textContent(), /Disabled/);
  await row.locator(".proto-label.reachable").first().waitFor();
  await page.screenshot({ path: path.join(shots, "pairs-list.png"), fullPage: true });

  // Opened and saved without a change, twice: nothing moves.
  for (let round = 0; round < 2; round++) {
    await page.locator("#pairs-table tr", { hasText: "Nightly copy" }).locator("a", { hasText: "Edit" }).click();
    await page.waitForSelector("text=Edit Job");
    assert.equal(await page.inputValue("#sched-kind"), "weekly");
    assert.equal(await page.inputValue("#schedule"), "30 6 * * 1,0");
    assert.equal(await page.textContent("#schedule-summary"), "Runs weekly on Mon, Sun at 06:30");
    assert.deepEqual(
      await page.$$eval(".day-btn.selected", (els) => els.map((e) => e.dataset.day)),
      ["1", "0"],
    );
    assert.equal(await page.inputValue("#src_subpath"), "in");
    assert.equal(await page.inputValue("#dst_subpath"), "");
    assert.equal(await page.inputValue("#filter_include"), "*.txt");
    assert.equal(await page.inputValue("#mode"), "copy");
    assert.equal(await page.isChecked("#enabled"), false);
    await submit("form#pair-form button[type=submit]");
    assert.equal(new URL(page.url()).pathname, "/pairs");
  }
});

test("an expression the builder cannot show opens as Custom and is kept", async () => {
  const row = () => page.locator("#pairs-table tr", { hasText: "Nightly copy" });
  await page.goto(`${server.base}/pairs`);
  await row().locator("a", { hasText: "Edit" }).click();
  await page.selectOption("#sched-kind", "custom");
  await page.fill("#sched-custom", "0 9 1-5 * *");
  assert.equal(await page.inputValue("#schedule"), "0 9 1-5 * *");
  await submit("form#pair-form button[type=submit]");

  await row().locator("a", { hasText: "Edit" }).click();
  await page.waitForSelector("text=Edit Job");
  assert.equal(await page.inputValue("#sched-kind"), "custom");
  assert.equal(await page.inputValue("#sched-custom"), "0 9 1-5 * *");
  await page.fill("#name", "Nightly copy");  // touch another field only
  await submit("form#pair-form button[type=submit]");
  await row().locator("a", { hasText: "Edit" }).click();
  await page.waitForSelector("text=Edit Job");
  assert.equal(await page.inputValue("#schedule"), "0 9 1-5 * *");

  // A minute the builder offers no step for comes back as written.
  await page.selectOption("#sched-kind", "offset");
  await page.fill("#sched-offset-n", "7");
  assert.equal(await page.inputValue("#schedule"), "7 * * * *");
  await submit("form#pair-form button[type=submit]");
  await row().locator("a", { hasText: "Edit" }).click();
  await page.waitForSelector("text=Edit Job");
  assert.equal(await page.inputValue("#sched-kind"), "hours");
  assert.equal(await page.inputValue("#sched-hours-minute"), "7");
  assert.equal(await page.inputValue("#schedule"), "7 * * * *");
});

test("every field of each protocol's section is named by its label, and a click on it focuses the field", async () => {
  await page.goto(`${server.base}/connections/new`);
  const wrong = [];
  const sections = [["local"], ["sftp", "password"], ["sftp", "ssh_key"], ["smb"], ["s3"], ["webdav"], ["ftp"]];
  for (const [protocol, auth] of sections) {
    await page.selectOption("#protocol", protocol);
    if (auth) await page.selectOption("#auth_method", auth);
    const fields = await page.$$eval(`fieldset[data-protocol="${protocol}"] :is(input, select, textarea)`, (els) =>
      els.filter((e) => e.getClientRects().length > 0).map((e) => ({ id: e.id, labels: e.labels ? e.labels.length : 0 })));
    assert.ok(fields.length > 0, protocol);
    for (const f of fields) {
      const where = `${protocol}${auth ? `/${auth}` : ""} #${f.id}`;
      if (!f.id || f.labels !== 1) {
        wrong.push(`${where}: ${f.labels} labels`);
        continue;
      }
      await page.click(`label[for="${f.id}"]`);
      if ((await page.evaluate(() => document.activeElement.id)) !== f.id) wrong.push(`${where}: its label does not focus it`);
    }
  }
  assert.deepEqual(wrong, []);
  const ids = await page.$$eval("[id]", (els) => els.map((e) => e.id));
  assert.deepEqual(ids.filter((id, i) => ids.indexOf(id) !== i), [], "ids are unique");
});

test("a port outside 0 to 65535 is refused by the browser before the form is sent", async () => {
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#name", "Port check");
  for (const protocol of ["sftp", "smb", "webdav", "ftp"]) {
    await page.selectOption("#protocol", protocol);
    const port = `#${protocol}_port`;
    for (const [value, valid] of [["99999", false], ["65536", false], ["-1", false], ["65535", true], ["0", true], ["22", true]]) {
      await page.fill(port, value);
      assert.equal(await page.$eval(port, (e) => e.checkValidity()), valid, `${protocol} port ${value}`);
    }
    // The browser's check runs in the click: the form is sent only when a submit event comes.
    await page.fill(port, "99999");
    await page.$eval("#connection-form", (f) => {
      window.__sent = false;
      f.addEventListener("submit", (e) => { window.__sent = true; e.preventDefault(); }, { once: true });
    });
    await page.click("form#connection-form button[type=submit]");
    assert.equal(await page.evaluate(() => window.__sent), false, `${protocol}: the form was sent`);
    assert.equal(await page.$eval(port, (e) => e.validity.rangeOverflow), true);
  }
});
