// The pair form's folder dialog over a real remote connection (s3rver from tests/peers): it
// lists the connection's own folders, offers none of the server's disks, and the chosen
// folder becomes the sub-path.
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { readFileSync } from "node:fs";
import path from "node:path";
import { after, before, test } from "node:test";
import { fileURLToPath } from "node:url";
import { launchBrowser, makeDataDir, setUpAdmin, startServer, tearDown } from "./varnel.mjs";

const peers = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "peers");
const user = "admin";
const password = "Secret123";

let dir;
let peerDir;
let peer;
let server;
let browser;
let context;
let page;

function peerScript(command) {
  const r = spawnSync("bash", [path.join(peers, "s3-server.sh"), command, peerDir], { encoding: "utf8", timeout: 120000 });
  if (r.status !== 0) throw new Error(`s3-server.sh ${command}: ${r.stderr}`);
}

before(async () => {
  dir = makeDataDir();
  peerDir = path.join(dir, "s3");
  peerScript("start");
  peer = Object.fromEntries(
    readFileSync(path.join(peerDir, "peer.env"), "utf8").trim().split("\n").map((l) => l.split(/=(.*)/s).slice(0, 2)),
  );
  // s3rver takes unsigned requests (and lists only folders that hold a file of their own).
  for (const key of ["inner/a.txt", "other/b.txt"]) {
    const r = await fetch(`http://${peer.HOST}:${peer.HTTP_PORT}/${peer.BUCKET}/${key}`, { method: "PUT", body: "x" });
    assert.ok(r.ok, `put ${key}: ${r.status}`);
  }
  server = await startServer(dir);
  browser = await launchBrowser();
  context = await browser.newContext();
  page = await context.newPage();
  await setUpAdmin(page, server.base, user, password);
});

after(async () => {
  await tearDown({ context, browser, server });
  if (peerDir) peerScript("stop");
  await tearDown({ dir });
});

test("the folder dialog of an S3 connection lists its folders and picks one", async () => {
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#name", "Bucket");
  await page.selectOption("#protocol", "s3");
  await page.selectOption("#s3_provider", "custom");
  await page.fill("#s3_region", "us-east-1");
  await page.fill("#s3_endpoint", `http://${peer.HOST}:${peer.HTTP_PORT}`);
  await page.fill('fieldset[data-protocol="s3"] input[name="base_path"]', peer.BUCKET);
  await page.fill('fieldset[data-protocol="s3"] input[name="username"]', peer.USER);
  await page.fill('fieldset[data-protocol="s3"] input[name="password"]', peer.PASS);
  await Promise.all([page.waitForNavigation(), page.click("form#connection-form button[type=submit]")]);
  assert.equal(new URL(page.url()).pathname, "/connections");

  await page.goto(`${server.base}/pairs/new`);
  await page.selectOption("#dst_connection_id", { label: "Bucket (s3)" });
  await page.click('[data-side="dst"] >> text=Browse');
  await page.locator("#folder-dialog .browse-list li", { hasText: "inner" }).waitFor({ timeout: 20000 });
  for (const label of ["My PC", "Home", "Downloads", "New Folder"])
    assert.equal(await page.isVisible(`#folder-dialog button:has-text("${label}")`), false, label);
  assert.deepEqual(await page.$$eval("#folder-dialog .browse-list li", (lis) => lis.map((l) => l.textContent.replace(/^\S+\s/, ""))), ["inner", "other"]);

  await page.click("#folder-dialog .browse-list li:has-text('inner')");
  await page.locator("#folder-dialog code", { hasText: "inner" }).waitFor();
  await page.locator("#folder-dialog .browse-list li", { hasText: "No subfolders" }).waitFor();
  await page.click("#folder-dialog >> text=Select This Folder");
  assert.equal(await page.isVisible("#folder-dialog"), false);
  assert.equal(await page.inputValue("#dst_subpath"), "inner");
});
