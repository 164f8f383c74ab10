// The browser test: the real editors on a page of their own in headless Chromium, every resource
// call and data query bridged to the real plugin executable through the host simulator, which
// answers from the API double (with a generated clan). A user types a name and picks the player,
// whose characters are all chosen, removes one and picks a mode: the query model must name
// exactly what was shown. The annotation editor's events, the mode variable's values, the bundled
// dashboard's table panel and Performance row, and the Clan activity dashboard come from the
// plugin too.
//
// Screenshots go to QELMIRA_SCREENSHOT_DIR (CTest sets it to its build folder; build/screenshots
// otherwise), so that a run leaves the checkout clean. QELMIRA_UPDATE_SCREENSHOTS=1 writes them
// over the tracked docs/query-editor.png, src/img/dashboard-table.png, docs/performance-row.png
// and docs/clan-activity.png instead.
//
// QELMIRA_PLUGIN, QELMIRA_HOST_SIMULATOR and QELMIRA_API_DOUBLE name the three executables
// (CTest sets them). Exit status 77 means skipped.
import { execFileSync } from 'node:child_process';
import { mkdirSync, mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

import {
  API_KEY,
  callResource,
  executablesFromEnvironment,
  queryData,
  startApiDouble,
} from '../support/plugin-bridge.mjs';

const require = createRequire(import.meta.url);
const here = dirname(fileURLToPath(import.meta.url));
const root = resolve(here, '../../..');
const SKIPPED = 77;
const UPDATE_SCREENSHOTS = process.env.QELMIRA_UPDATE_SCREENSHOTS === '1';
const SCREENSHOT_DIR = resolve(process.env.QELMIRA_SCREENSHOT_DIR || join(root, 'build', 'screenshots'));
// The tracked file when updating them, else the same name under SCREENSHOT_DIR.
const screenshotPath = (...tracked) =>
  UPDATE_SCREENSHOTS ? join(root, ...tracked) : join(SCREENSHOT_DIR, tracked[tracked.length - 1]);
const SCREENSHOT = screenshotPath('docs', 'query-editor.png');
// Shipped in the plugin's img/ as its catalog screenshot, and shown in the README.
const TABLE_SCREENSHOT = screenshotPath('src', 'img', 'dashboard-table.png');
const PERFORMANCE_SCREENSHOT = screenshotPath('docs', 'performance-row.png');
const CLAN_SCREENSHOT = screenshotPath('docs', 'clan-activity.png');
const NAME = 'guardian';
// The API double's generated clan: big enough for a fireteam graph, small enough to read, and
// with one member whose history is private (every 7th).
const CLAN_MEMBERS = 8;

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

const executables =
  executablesFromEnvironment() ??
  skip('QELMIRA_PLUGIN, QELMIRA_HOST_SIMULATOR and QELMIRA_API_DOUBLE must name the executables');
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

const PAGE_HTML = `<!doctype html><html><head><meta charset="utf-8"><title>Qelmira editors</title></head>
<body><div id="root"></div><script src="/page.js"></script></body></html>`;

function serve(pageJs, api, bridged, queried) {
  const server = createServer(async (request, response) => {
    if (request.method === 'GET' && request.url === '/') {
      response.writeHead(200, { 'content-type': 'text/html' }).end(PAGE_HTML);
    } else if (request.method === 'GET' && request.url === '/page.js') {
      response.writeHead(200, { 'content-type': 'text/javascript' }).end(readFileSync(pageJs));
    } else if (request.method === 'POST' && request.url === '/query') {
      let body = '';
      for await (const chunk of request) body += chunk;
      try {
        const reply = await queryData(executables, api, JSON.parse(body));
        queried.push({ request: JSON.parse(body), reply });
        response.writeHead(200, { 'content-type': 'application/json' }).end(JSON.stringify(reply));
      } catch (error) {
        response.writeHead(502).end(String(error));
      }
    } else if (request.method === 'POST' && request.url.startsWith('/resources/')) {
      let body = '';
      for await (const chunk of request) body += chunk;
      const path = request.url.slice('/resources/'.length);
      try {
        const reply = await callResource(executables, api, path, body);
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
    viewport: { width: 1240, height: 900 },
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
  const [pageJs, api] = await Promise.all([buildPage(), startApiDouble(executables, scratch, ['--clan-members', String(CLAN_MEMBERS)])]);
  cleanups.push(api.stop);
  const bridged = [];
  const queried = [];
  const url = await serve(pageJs, api, bridged, queried);
  const context = await launchBrowser();
  const page = context.pages()[0] ?? (await context.newPage());
  const pageErrors = [];
  page.on('pageerror', (error) => pageErrors.push(String(error)));

  await page.goto(url);
  const panel = page.getByTestId('panel-editor');
  await panel.getByLabel('API key').fill(API_KEY);

  const option = (text) => page.getByLabel('Select option', { exact: true }).filter({ hasText: text });
  const pickPlayer = async (section) => {
    await section.getByLabel('Player').pressSequentially(NAME, { delay: 40 });
    await option('Qelmira Guardian').first().click();
  };
  const chip = (section, text) => section.getByText(text, { exact: true }).locator('xpath=..');

  await pickPlayer(panel);
  // Picking the player chooses all of its characters; one is then removed. The page serves no
  // icons, so the remove button has no size to click on: it gets the click event itself.
  for (const character of ['Warlock', 'Hunter', 'Titan']) await chip(panel, character).waitFor();
  await chip(panel, 'Hunter').getByRole('button', { name: 'Remove' }).dispatchEvent('click');
  await chip(panel, 'Hunter').waitFor({ state: 'detached' });
  await panel.getByLabel('Activity mode').click();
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
  const modes = replyOf('list-activity-modes') ?? [];
  const raid = modes.find((mode) => mode.label === 'Raid');
  const expected = {
    // In the order the plugin listed them, which follows no rule.
    characters: characters.filter((c) => c.description !== 'Hunter').map((c) => c.characterId),
    profile: { membershipType: player?.membershipType, membershipId: player?.membershipId },
    activityMode: raid?.value,
  };
  check(
    'list-characters asks for the picked profile',
    JSON.stringify(bridged.find((call) => call.path === 'list-characters')?.body) === JSON.stringify(expected.profile)
  );

  const shown = JSON.parse(await page.getByTestId('model').textContent());
  check('the query model names what was picked: all characters but the removed one', JSON.stringify(shown) === JSON.stringify(expected),
    `shown ${JSON.stringify(shown)}, expected ${JSON.stringify(expected)}`);
  check('every value came from the plugin', Boolean(player && expected.characters.length === 2 && raid));

  mkdirSync(dirname(SCREENSHOT), { recursive: true });
  await panel.screenshot({ path: SCREENSHOT });
  console.log(`screenshot: ${SCREENSHOT}`);

  // The annotation editor: the same editor; its query goes through the backend like a panel's.
  const annotation = page.getByTestId('annotation-editor');
  await pickPlayer(annotation);
  for (const character of ['Warlock', 'Hunter', 'Titan']) await chip(annotation, character).waitFor();
  await annotation.getByRole('button', { name: 'Show events' }).click();
  await page.getByTestId('events').filter({ hasText: 'time' }).waitFor({ timeout: 90_000 });
  const events = JSON.parse(await page.getByTestId('events').textContent());
  const annotationQuery = queried.find(({ request }) => request.queries.some((q) => q.refId === 'Anno'));
  const frame = annotationQuery?.reply.results.Anno?.frames?.[0];
  const column = (name) => frame?.data.values[frame.schema.fields.findIndex((field) => field.name === name)] ?? [];
  check('the annotation query reached the plugin with the picked profile and every character',
    JSON.stringify(annotationQuery?.request.queries[0].characters) === JSON.stringify(characters.map((c) => c.characterId)) &&
      annotationQuery?.request.queries[0].profile?.membershipId === player?.membershipId);
  check('one event per game the plugin returned', events.length > 0 && events.length === column('Time').length,
    `${events.length} events, ${column('Time').length} rows`);
  check('events are regions titled with the activity, tagged with mode and character',
    events.every((event, row) => event.time === column('Time')[row] && event.timeEnd === column('End time')[row] &&
      event.title === column('Activity')[row] && event.tags[0] === column('Activity mode')[row] &&
      event.tags[1] === column('Character')[row] && event.text.startsWith(`Completed: ${column('Completed')[row]}`)) &&
      events.some((event) => event.isRegion),
    JSON.stringify(events[0]));

  // The mode variable: "Activity modes" lists the plugin's modes, "All" first.
  const variableEditor = page.getByTestId('variable-editor');
  await variableEditor.getByRole('radio', { name: 'Activity modes' }).check();
  const values = page.getByTestId('variable-values').locator('li');
  await values.filter({ hasText: 'Raid' }).first().waitFor();
  const listed = await values.evaluateAll((items) => items.map((item) => [item.textContent, item.dataset.value]));
  check('the mode variable lists "All" (0) first, then each mode of the plugin once',
    listed[0]?.[0] === 'All' && listed[0]?.[1] === '0' &&
      listed.some(([text, value]) => text === 'Raid' && value === String(raid?.value)) &&
      new Set(listed.map(([, value]) => value)).size === listed.length,
    JSON.stringify(listed));
  check('the player picker is hidden for modes', (await variableEditor.getByLabel('Player').count()) === 0);

  // The bundled dashboard's table panel, with @grafana/ui's Table and the plugin's units.
  const table = page.getByTestId('dashboard-table');
  await table.getByRole('table').waitFor({ timeout: 90_000 });
  const headers = await table.getByRole('columnheader').allTextContents();
  const cells = await table.getByRole('cell').allTextContents();
  check('the table panel shows the plugin\'s columns', ['Time', 'Activity duration', 'Activity', 'Completed'].every(
    (name) => headers.some((header) => header.includes(name))), JSON.stringify(headers));
  check('durations are formatted by their unit, times as dates',
    cells.some((text) => /^\d+(\.\d+)? (s|mins?|hours?|days?)$/.test(text)) && cells.some((text) => /^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}$/.test(text)),
    JSON.stringify(cells.slice(0, 12)));

  // The Performance row and the clan dashboard: every panel drawn from the plugin's answers.
  await page.getByRole('button', { name: 'Load the dashboards' }).click();
  const performance = page.getByTestId('performance-row');
  const clan = page.getByTestId('clan-dashboard');
  for (const section of [performance, clan]) {
    await section.and(page.locator('[data-done="true"]')).waitFor({ timeout: 180_000 });
  }
  const panelStates = async (section) =>
    section.locator('[data-panel-type]').evaluateAll((panels) =>
      panels.map((panel) => [panel.querySelector('h6 span')?.textContent, panel.dataset.state, panel.dataset.state === 'error' ? panel.textContent : ''])
    );
  for (const section of [performance, clan]) {
    const states = await panelStates(section);
    check(`${await section.getAttribute('data-testid')}: every panel drawn, none failed`, states.length > 0 && states.every(([, state]) => state === 'done'),
      JSON.stringify(states));
  }
  // The series a legend names, and those the plugin's answer to the panel's query labels.
  const legend = (id) => page.getByTestId(`panel-${id}`).locator('[data-testid^="data-testid VizLegend series"]')
    .evaluateAll((items) => items.map((item) => item.getAttribute('data-testid').replace('data-testid VizLegend series ', '')));
  const answerTo = (matches) => queried.find(({ request }) => request.queries.some(matches))?.reply.results.A?.frames ?? [];
  const labelsOf = (frames, key) => [...new Set(frames.flatMap(({ schema }) => schema.fields.map((field) => field.labels?.[key]).filter(Boolean)))];
  const sameSet = (a, b) => a.length === b.length && a.every((item) => b.includes(item));
  const modesAnswered = labelsOf(answerTo((q) => q.queryType === 'statistics' && q.groupBy === 'mode' && q.stats?.[0] === 'killsDeathsRatio'), 'mode');
  const kd = await legend(8);
  check('K/D by mode: a series per mode of the plugin\'s answer, named by the mode', modesAnswered.length > 1 && sameSet(kd, modesAnswered),
    `legend ${JSON.stringify(kd)}, modes ${JSON.stringify(modesAnswered)}`);
  const perCharacter = await legend(11);
  check('games per day: a series per character', sameSet(perCharacter, ['Titan', 'Hunter', 'Warlock']), JSON.stringify(perCharacter));
  const killsDeaths = await legend(10);
  check('kills and deaths per game: the two stat columns', sameSet(killsDeaths, ['Kills', 'Deaths']), JSON.stringify(killsDeaths));
  check('the time series are drawn on canvases',
    (await performance.locator('canvas').count()) >= 4, String(await performance.locator('canvas').count()));

  const fireteams = answerTo((q) => q.queryType === 'fireteams');
  const rowsOf = (name) => fireteams.find(({ schema }) => schema.name === name)?.data.values[0].length ?? -1;
  const graph = clan.getByTestId('node-graph');
  check('the node graph: a node per member who played, a line per pair who played together',
    rowsOf('nodes') > 1 && (await graph.locator('[data-node]').count()) === rowsOf('nodes') &&
      (await graph.locator('[data-edge]').count()) === rowsOf('edges'),
    `${await graph.locator('[data-node]').count()} nodes, ${await graph.locator('[data-edge]').count()} edges drawn; ${rowsOf('nodes')}, ${rowsOf('edges')} answered`);
  check('the private member is named in the panels\' notice', (await clan.getByTestId('notice').first().textContent())?.includes('history is private'));
  const clanHeaders = await clan.getByRole('table').getByRole('columnheader').allTextContents();
  check('the clan\'s activity table leads with Time, Member and Played with',
    ['Time', 'Member', 'Played with'].every((name, i) => clanHeaders[i]?.includes(name)), JSON.stringify(clanHeaders));
  const members = labelsOf(answerTo((q) => q.queryType === 'statistics' && q.groupBy === 'member' && q.clan), 'member');
  const gauges = await clan.getByTestId('bar-gauges').locator(':scope > div').count();
  check('time played per member: a bar per member of the plugin\'s answer', members.length > 1 && gauges === members.length,
    `${gauges} bars, ${members.length} members`);

  check('every resource call answered 200', bridged.every((call) => call.status === 200),
    JSON.stringify(bridged.map(({ path, status }) => ({ path, status }))));
  check('the page raised no error', pageErrors.length === 0, pageErrors.join('; '));

  mkdirSync(dirname(TABLE_SCREENSHOT), { recursive: true });
  await table.screenshot({ path: TABLE_SCREENSHOT });
  console.log(`screenshot: ${TABLE_SCREENSHOT}`);
  // The pointer off the panels, so that no cell or series is drawn hovered.
  await page.mouse.move(0, 0);
  for (const [section, path] of [[performance, PERFORMANCE_SCREENSHOT], [clan, CLAN_SCREENSHOT]]) {
    mkdirSync(dirname(path), { recursive: true });
    await section.screenshot({ path });
    console.log(`screenshot: ${path}`);
  }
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
