// The browser test: the real ConfigEditor and QueryEditor on a page of their own in headless
// Chromium, every resource call bridged to the real plugin executable through the host simulator,
// which answers from the API double. A user types a name, picks the player, two characters and a
// mode; the query model must name exactly what was shown. A screenshot goes to docs/.
//
// QELMIRA_PLUGIN, QELMIRA_HOST_SIMULATOR and QELMIRA_API_DOUBLE name the three executables
// (CTest sets them). Exit status 77 means skipped.
import { execFile, execFileSync, spawn } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../..');
const SKIPPED = 77;
const SCREENSHOT = join(root, 'docs', 'query-editor.png');
const API_KEY = 'browser-test-key';
const NAME = 'guardian';

function skip(why) {
  console.log(`frontend.browser skipped: ${why}`);
  process.exit(SKIPPED);
}

function onPath(name) {
  try {
    return execFileSync('sh', ['-c', `command -v ${name}`], { encoding: 'utf8' }).trim() || undefined;
  } catch {
    return undefined;
  }
}

const executables = {
  plugin: process.env.QELMIRA_PLUGIN,
  hostSimulator: process.env.QELMIRA_HOST_SIMULATOR,
  apiDouble: process.env.QELMIRA_API_DOUBLE,
};
if (!Object.values(executables).every(Boolean)) {
  skip('QELMIRA_PLUGIN, QELMIRA_HOST_SIMULATOR and QELMIRA_API_DOUBLE must name the executables');
}
const chromiumPath = onPath('chromium') ?? skip('chromium is not on PATH (Debian package "chromium")');

const scratch = mkdtempSync(join(tmpdir(), 'qelmira-browser-'));
const cleanups = [() => rmSync(scratch, { recursive: true, force: true })];

function buildPage() {
  const webpack = require('webpack');
  const config = require('./webpack.config.js')(join(scratch, 'page'));
  return new Promise((done, fail) =>
    webpack(config, (error, stats) => {
      if (error || stats.hasErrors()) {
        fail(error ?? new Error(stats.toString('errors-only')));
      } else {
        done(join(scratch, 'page', 'page.js'));
      }
    })
  );
}

/** Starts the API double and resolves with its origin, the one line it prints once it serves. */
function startApiDouble() {
  const caFile = join(scratch, 'ca.pem');
  const child = spawn(executables.apiDouble, ['--ca-file', caFile], { stdio: ['ignore', 'pipe', 'inherit'] });
  cleanups.push(() => child.kill('SIGTERM'));
  return new Promise((done, fail) => {
    let out = '';
    child.on('exit', (code) => fail(new Error(`api-double exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      const line = out.split('\n')[0];
      if (out.includes('\n')) done({ origin: line.trim(), caFile });
    });
  });
}

/** One resource call through the host simulator, as Grafana would make it. */
function callPlugin(api, path, body) {
  const env = { QELMIRA_API_ORIGIN: api.origin, QELMIRA_SEARCH_ORIGIN: api.origin, SSL_CERT_FILE: api.caFile };
  const args = [
    '--json',
    ...Object.entries(env).flatMap(([name, value]) => ['--env', `${name}=${value}`]),
    '--plugin-id', 'tarrowin-qelmira-datasource',
    '--secure-key', 'apiKey',
    '--secure', `apiKey=${API_KEY}`,
    'resource', '--path', path, '--method', 'POST', '--body', body,
    '--', executables.plugin,
  ];
  return new Promise((done, fail) =>
    execFile(executables.hostSimulator, args, { timeout: 90_000, env: { ...process.env, ...env } }, (error, stdout) => {
      const reply = stdout
        .split('\n')
        .filter((line) => line.startsWith('{'))
        .map((line) => JSON.parse(line))
        .find((object) => typeof object.status === 'number' && typeof object.body === 'string');
      reply ? done(reply) : fail(new Error(`host simulator gave no resource reply: ${error ?? stdout}`));
    })
  );
}

const PAGE_HTML = `<!doctype html><html><head><meta charset="utf-8"><title>Qelmira editors</title></head>
<body><div id="root"></div><script src="/page.js"></script></body></html>`;

function serve(pageJs, api, bridged) {
  const server = createServer(async (request, response) => {
    if (request.method === 'GET' && request.url === '/') {
      response.writeHead(200, { 'content-type': 'text/html' }).end(PAGE_HTML);
    } else if (request.method === 'GET' && request.url === '/page.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' }).end(readFileSync(pageJs));
    } else if (request.method === 'POST' && request.url.startsWith('/resources/')) {
      let body = '';
      for await (const chunk of request) body += chunk;
      const path = request.url.slice('/resources/'.length);
      try {
        const reply = await callPlugin(api, path, body);
        bridged.push({ path, body: JSON.parse(body), status: reply.status, reply: reply.body });
        response.writeHead(reply.status, { 'content-type': 'application/json' }).end(reply.body);
      } catch (error) {
        response.writeHead(502).end(String(error));
      }
    } else {
      response.writeHead(404).end();
    }
  });
  cleanups.push(() => server.close());
  return new Promise((done) => server.listen(0, '127.0.0.1', () => done(`http://127.0.0.1:${server.address().port}/`)));
}

async function launchBrowser() {
  const { chromium } = require('playwright-core');
  const userDataDir = join(scratch, 'profile');
  mkdirSync(userDataDir);
  const context = await chromium.launchPersistentContext(userDataDir, {
    executablePath: chromiumPath,
    headless: true,
    // Chromium's sandbox cannot start as root; elsewhere it stays on.
    chromiumSandbox: process.getuid?.() !== 0,
    args: [
      '--headless',
      '--disable-gpu',
      '--disable-quic',
      '--no-first-run',
      '--disable-background-networking',
      '--disable-component-update',
      '--disable-sync',
    ],
    viewport: { width: 820, height: 640 },
  });
  cleanups.push(() => context.close());
  return context;
}

const results = [];
function check(name, ok, detail = '') {
  results.push(ok);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : `\n     ${detail}`}`);
}

async function main() {
  const [pageJs, api] = await Promise.all([buildPage(), startApiDouble()]);
  const bridged = [];
  const url = await serve(pageJs, api, bridged);
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  await page.goto(url);
  await page.getByLabel('API key').fill(API_KEY);

  await page.getByLabel('Player').pressSequentially(NAME, { delay: 40 });
  const option = (text) => page.getByLabel('Select option', { exact: true }).filter({ hasText: text });
  await option('Qelmira Guardian').first().click();
  for (const character of ['Warlock', 'Titan']) {
    await page.getByLabel('Characters').click();
    await option(character).click();
  }
  await page.getByLabel('Activity mode').click();
  await option('Raid').first().click();
  await page.keyboard.press('Escape');

  // The unit tests pin the debounce down with a fake clock; a loaded machine may pause between
  // two keys for longer than it, so here only "not one search per key" is asked.
  const searches = bridged.filter((call) => call.path === 'profile-search');
  check('searches wait for typing to pause', searches.length >= 1 && searches.length < NAME.length,
    JSON.stringify(searches.map((s) => s.body)));
  check('the last search sends the whole name', JSON.stringify(searches.at(-1)?.body) === JSON.stringify({ query: NAME }));

  // What the editor should have written, read from the plugin's own replies.
  const replyOf = (path) => JSON.parse(bridged.find((call) => call.path === path)?.reply ?? 'null');
  const player = replyOf('profile-search')?.[0];
  const characters = replyOf('list-characters') ?? [];
  const raid = (replyOf('list-activity-modes') ?? []).find((mode) => mode.label === 'Raid');
  const idOf = (description) => characters.find((c) => c.description === description)?.characterId;
  const expected = {
    characters: [idOf('Warlock'), idOf('Titan')],
    profile: { membershipType: player?.membershipType, membershipId: player?.membershipId },
    activityMode: raid?.value,
  };
  check(
    'list-characters asks for the picked profile',
    JSON.stringify(bridged.find((call) => call.path === 'list-characters')?.body) === JSON.stringify(expected.profile)
  );

  const shown = JSON.parse(await page.getByTestId('model').textContent());
  check('the query model names what was picked', JSON.stringify(shown) === JSON.stringify(expected),
    `shown ${JSON.stringify(shown)}, expected ${JSON.stringify(expected)}`);
  check('every value came from the plugin', Boolean(player && expected.characters.every(Boolean) && raid));
  check('every resource call answered 200', bridged.every((call) => call.status === 200),
    JSON.stringify(bridged.map(({ path, status }) => ({ path, status }))));
  check('the page raised no error', pageErrors.length === 0, pageErrors.join('; '));

  mkdirSync(dirname(SCREENSHOT), { recursive: true });
  await page.screenshot({ path: SCREENSHOT, fullPage: true });
  console.log(`screenshot: docs/query-editor.png`);
}

let status = 1;
try {
  await main();
  const failed = results.filter((ok) => !ok).length;
  console.log(`${results.length - failed} passed, ${failed} failed`);
  status = failed === 0 ? 0 : 1;
} catch (error) {
  console.error(error);
} finally {
  for (const cleanup of cleanups.reverse()) {
    try {
      await cleanup();
    } catch {
      // Cleaning up goes on past one that fails.
    }
  }
}
process.exit(status);
