// First-run setup, sign-in, sign-out and the sign-in rate limit in a real browser.
import assert from "node:assert/strict";
import { after, before, test } from "node:test";
import { launchBrowser, makeDataDir, startServer, tearDown } from "./varnel.mjs";

const user = "admin";
const password = "Secret123";

let dir;
let server;
let browser;

before(async () => {
  dir = makeDataDir();
  server = await startServer(dir);
  browser = await launchBrowser();
});

after(async () => {
  await tearDown({ browser, server, dir });
});

async function signIn(page, name, pass) {
  await page.goto(`${server.base}/login`);
  await page.fill("#username", name);
  await page.fill("#password", pass);
  const [response] = await Promise.all([
    page.waitForNavigation(),
    page.click("button[type=submit]"),
  ]);
  return response;
}

test("the first visit lands on the setup page and creates the administrator", async () => {
  const page = await browser.newPage();
  await page.goto(`${server.base}/`);
  assert.equal(new URL(page.url()).pathname, "/setup");
  assert.match(await page.textContent("body"), /Create your admin account to get started/);

  await page.fill("#username", user);
  await page.fill("#password", password);
  await page.fill("#confirm_password", "Secret124");
  await Promise.all([page.waitForNavigation(), page.click("text=Create Admin Account")]);
  assert.match(await page.textContent(".alert-error"), /Passwords do not match\./);
  assert.equal(await page.inputValue("#username"), user);

  await page.fill("#password", password);
  await page.fill("#confirm_password", password);
  await Promise.all([page.waitForNavigation(), page.click("text=Create Admin Account")]);
  assert.equal(new URL(page.url()).pathname, "/login");
  await page.close();
});

test("a wrong password is refused, a right one opens the dashboard, logout ends it", async () => {
  const context = await browser.newContext();
  const page = await context.newPage();
  const refused = await signIn(page, user, "Wrong1234");
  assert.equal(refused.status(), 401);
  assert.equal(await page.textContent(".alert-error"), "Invalid username or password.");

  await signIn(page, `  ${user} `, password);
  assert.equal(new URL(page.url()).pathname, "/dashboard");
  const cookies = await context.cookies();
  const session = cookies.find((c) => c.name === "varnel_session");
  assert.ok(session, "session cookie set");
  assert.equal(session.httpOnly, true);

  await page.goto(`${server.base}/audit`);
  assert.match(await page.textContent("h1"), /Audit Log/);
  assert.match(await page.textContent("#audit-table"), /auth\.login/);
  await Promise.all([page.waitForNavigation(), page.click("nav >> text=Logout")]);
  assert.equal(new URL(page.url()).pathname, "/login");

  await page.goto(`${server.base}/audit`);
  assert.equal(new URL(page.url()).pathname, "/login");
  await context.close();
});

test("the sixth sign-in post within a minute gets the 429 page", async () => {
  // A fresh process starts with empty counters; the earlier posts do not count. Its limiter's
  // clock stands still (a test build's seam), so the six posts share one minute window even
  // when a busy machine spreads them over a minute boundary.
  assert.equal(await server.stop(), 0, "Ctrl-C stops the server cleanly");
  server = await startServer(dir, { env: { VARNEL_TEST_RATE_CLOCK: "1767261630" } });
  const page = await browser.newPage();
  for (let i = 1; i <= 5; i++) {
    const r = await signIn(page, user, "Wrong1234");
    assert.equal(r.status(), 401, `post ${i}`);
  }
  const sixth = await signIn(page, user, password);
  assert.equal(sixth.status(), 429);
  assert.equal(sixth.headers()["x-ratelimit-reset"], "1767261660", "the limiter's clock stood");
  assert.equal(await page.textContent("h1"), "Too Many Attempts");
  assert.match(await page.textContent("body"), /\[VN-4004\]/);
  // The page names the site's own icon (a browser asks for the missing /favicon.ico
  // otherwise), and it leads back to the sign-in page.
  const icon = await page.getAttribute('link[rel="icon"]', "href");
  const served = await page.request.get(new URL(icon, page.url()).href);
  assert.equal(served.status(), 200);
  assert.equal(served.headers()["content-type"], "image/png");
  await Promise.all([page.waitForNavigation(), page.click("text=Back to sign in")]);
  assert.equal(new URL(page.url()).pathname, "/login");
  await page.close();
});
