// Starts `varnel serve` on a temporary data folder over plain HTTP on loopback, and
// Debian's chromium through playwright-core, for the browser tests.
import { execFileSync, spawn } from "node:child_process";
import { mkdtempSync, rmSync, writeFileSync } from "node:fs";
import net from "node:net";
import os from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { chromium } from "playwright-core";

const varnelBin = process.env.VARNEL_BIN;
const chromiumBin = process.env.CHROMIUM_BIN || "/usr/bin/chromium";

export function makeDataDir() {
  return mkdtempSync(path.join(os.tmpdir(), "varnel-e2e-"));
}

export function removeDataDir(dir) {
  rmSync(dir, { recursive: true, force: true });
}

// Where a run's screenshots go: outside the repository, for a person to look at.
export function shotsDir() {
  return process.env.VARNEL_E2E_OUT || mkdtempSync(path.join(os.tmpdir(), "varnel-e2e-shots-"));
}

// A screenshot for a person to look at, written only when VARNEL_E2E_OUT names a folder.
export async function shoot(page, name) {
  if (!process.env.VARNEL_E2E_OUT) return;
  await page.screenshot({ path: path.join(process.env.VARNEL_E2E_OUT, `${name}.png`), fullPage: true });
}

// Ends what a test file's set-up made, whichever parts it got to.
export async function tearDown({ context, browser, server, dir }) {
  await context?.close();
  await browser?.close();
  if (server) await server.stop();
  if (dir) removeDataDir(dir);
}

// A port for a server of a test from the peer scripts' allocator, which hands ports out in turn
// across the machine and below the range of outgoing connections: a port merely free now may be
// bound by another test's server first, whose health check would then pass for ours.
function serverPort() {
  const lib = path.join(path.dirname(fileURLToPath(import.meta.url)), "..", "peers", "lib.sh");
  const out = execFileSync("bash", ["-c", 'source "$0" && free_port', lib], { encoding: "utf8" });
  return Number(out.trim());
}

// A port nothing listens on (once the probe is closed).
export function freePort() {
  return new Promise((resolve, reject) => {
    const srv = net.createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

// Until the server answers its health check; a busy machine may take long to start it, so the
// deadline is generous. Throws when the process ends first.
async function waitHealthy(base, proc, timeoutMs = 120000) {
  const deadline = Date.now() + timeoutMs;
  while (Date.now() < deadline) {
    if (proc.exitCode !== null || proc.signalCode !== null) throw new Error(`varnel exited with ${proc.exitCode ?? proc.signalCode}`);
    try {
      const r = await fetch(`${base}/api/health`, { signal: AbortSignal.timeout(5000) });
      if (r.ok) return;
    } catch {
      // not listening yet
    }
    await new Promise((r) => setTimeout(r, 100));
  }
  throw new Error("varnel did not become healthy");
}

function writeConfig(dir, port, dbPath) {
  const config = path.join(dir, "varnel.toml");
  writeFileSync(
    config,
    [
      "[server]",
      "host = '127.0.0.1'",
      `port = ${port}`,
      "tls = false",
      "[database]",
      `path = '${dbPath}'`,
      "[logging]",
      "level = 'warn'",
      "[transfer]",
      `temp_dir = '${path.join(dir, "tmp")}'`,
      "",
    ].join("\n"),
  );
  return config;
}

// Resolves with the exit status once the process has ended (at once when it already has).
function exited(proc) {
  return new Promise((resolve) => {
    if (proc.exitCode !== null || proc.signalCode !== null) return resolve(proc.exitCode ?? proc.signalCode);
    proc.once("exit", (code, signal) => resolve(code ?? signal));
  });
}

// A running server over dir; stop() sends Ctrl-C and resolves with the exit status.
// options.dbPath puts the database elsewhere than dir/varnel.db; options.env adds to the
// server's environment. The free port may be taken
// by another program before the server binds it: then the server ends and another port is
// tried. A server that never becomes healthy is killed, so no process outlives the test.
export async function startServer(dir, options = {}) {
  if (!varnelBin) throw new Error("VARNEL_BIN is not set");
  const dbPath = options.dbPath || path.join(dir, "varnel.db");
  for (let attempt = 1; ; attempt++) {
    const port = serverPort();
    const config = writeConfig(dir, port, dbPath);
    const proc = spawn(varnelBin, ["serve", "--config", config], {
      env: { ...process.env, ...options.env, XDG_DATA_HOME: dir },
      stdio: ["ignore", "inherit", "inherit"],
    });
    const base = `http://127.0.0.1:${port}`;
    try {
      await waitHealthy(base, proc);
    } catch (e) {
      if (proc.exitCode === null && proc.signalCode === null) {
        proc.kill("SIGKILL");
        await exited(proc);
        throw e;
      }
      if (attempt >= 3) throw e;
      continue;
    }
    return {
      base,
      stop() {
        const done = exited(proc);
        if (proc.exitCode === null && proc.signalCode === null) proc.kill("SIGINT");
        return done;
      },
    };
  }
}

export function launchBrowser() {
  return chromium.launch({
    executablePath: chromiumBin,
    headless: true,
    args: [
      "--no-sandbox",
      "--disable-gpu",
      "--no-first-run",
      "--disable-background-networking",
      "--disable-component-update",
      "--disable-sync",
      // Tests stay on this machine: every name but loopback's fails at once, so the browser's
      // own services (autofill, sign-in) and addresses typed into forms ask no resolver.
      "--host-resolver-rules=MAP * ~NOTFOUND, EXCLUDE localhost, EXCLUDE 127.0.0.1",
    ],
  });
}

// Creates the first administrator on the setup page, then signs in as it on the login page.
export async function setUpAdmin(page, base, user, password) {
  await page.goto(`${base}/setup`);
  await page.fill("#username", user);
  await page.fill("#password", password);
  await page.fill("#confirm_password", password);
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
  await page.fill("#username", user);
  await page.fill("#password", password);
  await Promise.all([page.waitForNavigation(), page.click("button[type=submit]")]);
}

// Creates a local connection over basePath through the connection form.
export async function createLocalConnection(page, base, name, basePath) {
  await page.goto(`${base}/connections/new`);
  await page.fill("#name", name);
  await page.fill('fieldset[data-protocol="local"] input[name="base_path"]', basePath);
  await Promise.all([page.waitForNavigation(), page.click("form#connection-form button[type=submit]")]);
}

// What makes the page wider than its window, or null when nothing does (no sideways scroll).
export function sidewaysScroll(page) {
  return page.evaluate(() => {
    const root = document.documentElement;
    const width = root.clientWidth;
    if (root.scrollWidth <= width) return null;
    const wide = [...document.querySelectorAll("body *")]
      .filter((e) => e.getBoundingClientRect().right > width + 1 && !e.closest("#help-panel, #toast-container, .modal"))
      .slice(0, 8)
      .map((e) => e.tagName.toLowerCase() + (e.id ? `#${e.id}` : "") + (typeof e.className === "string" && e.className ? `.${e.className.trim().split(/\s+/).join(".")}` : ""));
    return { scrollWidth: root.scrollWidth, width, wide };
  });
}

// Sets the theme as the theme button leaves it (stored, and on the root element).
export function setTheme(page, theme) {
  return page.evaluate((t) => {
    localStorage.setItem("varnel-theme", t);
    document.documentElement.setAttribute("data-theme", t);
    if (typeof drawThemeButton === "function") drawThemeButton(t);
  }, theme);
}

// Polls check() until it is true, at most timeoutMs; the machine may be slow, never a fixed sleep.
export async function waitUntil(check, timeoutMs = 30000, what = "condition") {
  const deadline = Date.now() + timeoutMs;
  for (;;) {
    if (await check()) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 200));
  }
}

// Presses Tab until the focus is on an element that the locator selector finds (Shift+Tab with
// back), as a keyboard user walks a page; throws when max presses never get there.
export async function tabTo(page, selector, { max = 150, back = false } = {}) {
  for (let i = 0; i < max; i++) {
    await page.keyboard.press(back ? "Shift+Tab" : "Tab");
    if (await page.locator(selector).evaluateAll((els) => els.includes(document.activeElement))) return;
  }
  throw new Error(`the keyboard never reached ${selector}`);
}

// Whether the focused element lies inside (or is) the element matching selector.
export function focusInside(page, selector) {
  return page.evaluate((s) => {
    const box = document.querySelector(s);
    return !!box && box.contains(document.activeElement);
  }, selector);
}

// A JSON request from inside the signed-in page, with its CSRF token; the answer's JSON.
export async function jsonCall(page, method, url, body) {
  return page.evaluate(
    async ([m, u, b]) => {
      const r = await fetch(u, {
        method: m,
        headers: { "Content-Type": "application/json", "X-CSRF-Token": getCookie("varnel_csrf") },
        body: b === null ? undefined : JSON.stringify(b),
      });
      return r.json();
    },
    [method, url, body ?? null],
  );
}

// A page of its own in a desktop-sized window: its script errors collected in pageErrors, its
// confirm dialogs accepted.
export async function openPage(browser, pageErrors) {
  const context = await browser.newContext({ viewport: { width: 1400, height: 900 } });
  const page = await context.newPage();
  page.on("pageerror", (e) => pageErrors.push(e.message));
  page.on("dialog", (d) => d.accept());
  return { context, page };
}

// A disabled workflow made through its form; its id.
export async function createWorkflow(page, base, name) {
  await page.goto(`${base}/workflows/new`);
  await page.fill("#name", name);
  await page.uncheck("#enabled");
  await Promise.all([page.waitForNavigation(), page.click("text=Create Workflow")]);
  return new URL(page.url()).pathname.split("/")[2];
}
