// Headless chromium against the running program: loads the served UI shell and opens the
// agent socket from the page, so that the browser itself applies the content-security
// policy, keeps the sign-in cookie and sends the Origin the server checks.
//
// Usage: node ui_socket.mjs <program URL> <URL of another loopback origin> <working folder>
// Environment: CHROMIUM (the browser), PUPPETEER_DIR (node_modules holding puppeteer-core).
// Prints one line per check and exits 0 when every check held, 1 otherwise.
import { createRequire } from 'node:module';
import { mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';

const [base, otherOrigin, workdir] = process.argv.slice(2);
const require = createRequire(join(process.env.PUPPETEER_DIR, 'noop.js'));
const puppeteer = require('puppeteer-core');

let failed = false;
function check(name, ok, detail) {
  console.log(`${ok ? 'ok' : 'FAIL'} ${name}${detail === undefined ? '' : ': ' + JSON.stringify(detail)}`);
  if (!ok) failed = true;
}

// In the page: opens the agent socket, optionally sends `send` once it is open, and collects
// frames until `until` (a function source over one frame) holds or `ms` pass.
function socketInPage(page, { url, send = [], until, ms = 60000 }) {
  return page.evaluate(
    ({ url, send, until, ms }) =>
      new Promise((resolve) => {
        const done = new Function('f', `return (${until})(f);`);
        const frames = [];
        let opened = false;
        let ws;
        try {
          ws = new WebSocket(url || `ws://${location.host}/agent/ws`);
        } catch (e) {
          resolve({ opened, frames, thrown: String(e) });
          return;
        }
        const timer = setTimeout(() => { ws.close(); resolve({ opened, frames, timeout: true }); }, ms);
        ws.onopen = () => {
          opened = true;
          for (const m of send) ws.send(JSON.stringify(m));
        };
        ws.onmessage = (e) => {
          const f = JSON.parse(e.data);
          frames.push(f);
          if (f.type === 'session_created' && window.__afterCreate) {
            for (const m of window.__afterCreate) ws.send(JSON.stringify(m));
          }
          if (done(f)) { clearTimeout(timer); ws.close(); resolve({ opened, frames }); }
        };
        ws.onclose = (e) => { clearTimeout(timer); resolve({ opened, frames, closeCode: e.code }); };
      }),
    { url, send, until: until.toString(), ms },
  );
}

const profile = mkdtempSync(join(tmpdir(), 'rezaza-e2e-chromium-'));
const browser = await puppeteer.launch({
  executablePath: process.env.CHROMIUM,
  headless: true,
  userDataDir: profile,
  args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-background-networking'],
});
try {
  const page = await browser.newPage();
  const violations = [];
  await page.exposeFunction('__violation', (v) => violations.push(v));
  await page.evaluateOnNewDocument(() => {
    document.addEventListener('securitypolicyviolation', (e) =>
      window.__violation({ directive: e.violatedDirective, blocked: e.blockedURI }));
  });

  const response = await page.goto(base + '/', { waitUntil: 'load' });
  check('the UI shell is served', response.status() === 200 && (await page.title()) === 'Rezaza',
        { status: response.status() });
  check('the shell carries an enforced content-security policy',
        (response.headers()['content-security-policy'] || '').includes("connect-src 'self'"));

  // Not signed in: the socket opens but answers nothing but a sign-in demand.
  const anonymous = await socketInPage(page, {
    send: [{ type: 'list_sessions' }],
    until: (f) => f.type === 'error' || f.type === 'sessions_list',
    ms: 15000,
  });
  check('without a sign-in the socket refuses work', anonymous.opened &&
        anonymous.frames.length > 0 && anonymous.frames.at(-1).type === 'error' &&
        anonymous.frames.every((f) => f.type !== 'auth_success'), anonymous.frames);

  // The first account, made from the page: its answer sets the sign-in cookie.
  const setup = await page.evaluate(async () => {
    const r = await fetch('/api/auth/setup', {
      method: 'POST',
      headers: { 'Content-Type': 'application/json' },
      body: JSON.stringify({ username: 'e2e-admin', password: 'e2e-password-1' }),
    });
    return { status: r.status, body: await r.text() };
  });
  check('the first account is made', setup.status === 200, setup);
  const cookies = await page.cookies();
  const login = cookies.find((c) => c.name === 'session_token');
  check('the sign-in cookie is HttpOnly and SameSite Lax', !!login && login.httpOnly && login.sameSite === 'Lax',
        cookies.map((c) => ({ name: c.name, httpOnly: c.httpOnly, sameSite: c.sameSite })));

  // Signed in by the cookie alone: the socket greets with auth_success, and a prompt runs.
  const sessionId = crypto.randomUUID();
  await page.evaluate((m) => { window.__afterCreate = m; }, [
    { type: 'send_prompt', session_id: sessionId, prompt: 'hello' },
  ]);
  const road = await socketInPage(page, {
    send: [{ type: 'create_session', session_id: sessionId, options: { working_directory: workdir } }],
    until: (f) => f.type === 'agent_message' && f.role === 'assistant' &&
        JSON.stringify(f.content).includes('Hello from the stand-in.'),
    ms: 90000,
  });
  check('the cookie signs the socket in', road.frames.length > 0 && road.frames[0].type === 'auth_success',
        road.frames.slice(0, 2));
  check('a prompt sent from the page is answered', !road.timeout && road.frames.some(
      (f) => f.type === 'agent_message' && JSON.stringify(f.content).includes('Hello from the stand-in.')),
        road.frames.map((f) => f.type));

  // The policy keeps the page's connections to its own origin.
  const before = violations.length;
  const foreign = await socketInPage(page, { url: otherOrigin.replace('http://', 'ws://') + '/', until: () => true,
                                             ms: 2000 });
  await new Promise((r) => setTimeout(r, 300));
  const blocked = violations.slice(before).some((v) => v.directive.startsWith('connect-src'));
  check('a socket to another origin is blocked by the policy', !foreign.opened && blocked,
        { foreign, violations: violations.slice(before) });

  // A page of another origin, with the sign-in cookie in the same browser, is turned away by
  // the server's origin check.
  const other = await browser.newPage();
  await other.goto(otherOrigin + '/', { waitUntil: 'load' });
  const crossSite = await socketInPage(other, { url: base.replace('http://', 'ws://') + '/agent/ws',
                                                until: () => true, ms: 10000 });
  check('a page of another origin cannot open the agent socket', !crossSite.opened && crossSite.frames.length === 0,
        crossSite);
} catch (e) {
  check('the browser run', false, String(e && e.stack || e));
} finally {
  await browser.close();
  rmSync(profile, { recursive: true, force: true });
}
process.exit(failed ? 1 : 0);
