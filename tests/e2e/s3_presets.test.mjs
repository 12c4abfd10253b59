// The S3 connection form in a real browser: a stored connection opens with the provider preset
// of its endpoint (or Custom), and opening it changes none of the stored values.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, makeDataDir, setUpAdmin, startServer, tearDown } from "./varnel.mjs";

let dir;
let server;
let browser;
let context;
let page;

before(async () => {
  dir = makeDataDir();
  server = await startServer(dir);
  browser = await launchBrowser();
  context = await browser.newContext();
  // The list page checks every stored connection, and these name outside providers, which no
  // test run may reach: the page's checks are answered here.
  await context.route("**/api/connections/*/health", (route) => route.fulfill({ json: { status: "ok" } }));
  page = await context.newPage();
  await setUpAdmin(page, server.base, "admin", "Secret123");
});

after(async () => {
  await tearDown({ context, browser, server, dir });
});

const s3 = 'fieldset[data-protocol="s3"]';

// Creates an S3 connection through the form with this endpoint and region, then opens its edit form.
async function storeAndEdit(name, endpoint, region) {
  await page.goto(`${server.base}/connections/new`);
  await page.fill("#name", name);
  await page.selectOption("#protocol", "s3");
  await page.selectOption("#s3_provider", "custom");
  await page.fill("#s3_region", region);
  await page.fill("#s3_endpoint", endpoint);
  await page.fill(`${s3} input[name="base_path"]`, "bucket");
  await page.fill(`${s3} input[name="username"]`, "key");
  await page.fill(`${s3} input[name="password"]`, "secret");
  await Promise.all([page.waitForNavigation(), page.click("form#connection-form button[type=submit]")]);
  assert.equal(new URL(page.url()).pathname, "/connections");
  const row = page.locator("tr", { hasText: name });
  await Promise.all([page.waitForNavigation(), row.locator('a[href$="/edit"]').click()]);
}

test("the edit form shows the preset of the stored endpoint", async () => {
  const cases = [
    { name: "aws", endpoint: "", region: "eu-west-1", preset: "aws", endpointShown: false },
    { name: "wasabi", endpoint: "https://s3.eu-central-1.wasabisys.com", region: "eu-central-1", preset: "wasabi", endpointShown: true },
    { name: "b2", endpoint: "https://s3.us-west-002.backblazeb2.com", region: "us-west-002", preset: "b2", endpointShown: true },
    { name: "minio", endpoint: "http://localhost:9000", region: "us-east-1", preset: "minio", endpointShown: true },
    { name: "own", endpoint: "https://objects.example.net", region: "us-east-1", preset: "custom", endpointShown: true },
  ];
  for (const c of cases) {
    await storeAndEdit(c.name, c.endpoint, c.region);
    assert.equal(await page.inputValue("#s3_provider"), c.preset, c.name);
    assert.equal(await page.isVisible("#s3_endpoint"), c.endpointShown, c.name);
    assert.equal(await page.inputValue("#s3_endpoint"), c.endpoint, c.name);
    assert.equal(await page.inputValue("#s3_region"), c.region, c.name);
  }
});
