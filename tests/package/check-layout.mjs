// Checks the plugin zip as Grafana and its plugin catalog read it: one top folder named after the
// plugin ID, the files beside plugin.json, the executable with its execute bit and its libraries,
// and the plugin.json keys a backend data source carries.
//
//   node check-layout.mjs ZIP
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ID = 'tarrowin-qelmira-datasource';
const EXECUTABLE = 'gpx_qelmira_linux_amd64';
const GLIBC_FAMILY = /^(libc|libm|libpthread|libdl|librt|libresolv|libutil|libanl|libnsl|libmvec|ld-linux-x86-64)\.so/;

const zip = resolve(process.argv[2]);
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { version } = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));

const results = [];
function check(name, ok, detail = '') {
  results.push(ok);
  console.log(`${ok ? 'ok  ' : 'FAIL'} ${name}${ok || !detail ? '' : `\n     ${detail}`}`);
}

const unpacked = mkdtempSync(join(tmpdir(), 'qelmira-zip-'));
try {
  execFileSync('unzip', ['-q', zip, '-d', unpacked]);
  const entries = execFileSync('unzip', ['-Z1', zip], { encoding: 'utf8' }).trim().split('\n');
  const plugin = join(unpacked, ID);
  const file = (name) => join(plugin, name);

  check(`the zip is named ${ID}-${version}.zip`, basename(zip) === `${ID}-${version}.zip`, basename(zip));
  check('everything sits in one top folder named after the plugin ID', entries.every((e) => e.startsWith(`${ID}/`)),
    entries.filter((e) => !e.startsWith(`${ID}/`)).join(' '));
  const required = ['plugin.json', 'module.js', 'img/logo.svg', 'README.md', 'CHANGELOG.md', EXECUTABLE];
  const missing = required.filter((name) => !existsSync(file(name)));
  check('plugin.json, module.js, img/, README.md, CHANGELOG.md and the executable are there', missing.length === 0,
    `missing: ${missing.join(' ')}`);
  // A signature manifest that does not match would keep Grafana from loading the plugin at all.
  check('no MANIFEST.txt', !existsSync(file('MANIFEST.txt')));
  check('the executable has its execute bit', existsSync(file(EXECUTABLE)) && (statSync(file(EXECUTABLE)).mode & 0o111) !== 0);

  // Resolved inside the unpacked folder, every library but glibc's must come from its lib/.
  const loaded = existsSync(file(EXECUTABLE)) ? execFileSync('ldd', [file(EXECUTABLE)], { encoding: 'utf8' }) : '';
  const foreign = loaded
    .split('\n')
    .map((line) => line.trim().split(/\s+/))
    .filter(([name, arrow, path]) => arrow === '=>' && !GLIBC_FAMILY.test(name) && !path.startsWith(join(plugin, 'lib/')))
    .map(([name, , path]) => `${name} => ${path}`);
  check('every library but glibc\'s resolves to the package\'s lib/', loaded !== '' && foreign.length === 0, foreign.join(', '));

  const moduleJs = existsSync(file('module.js')) ? readFileSync(file('module.js'), 'utf8') : '';
  check('module.js is an AMD module that leaves React and @grafana/* to Grafana',
    /^define\(\[[^\]]*"@grafana\/data"[^\]]*"react"/.test(moduleJs) && !moduleJs.includes('react.production'));

  const json = existsSync(file('plugin.json')) ? JSON.parse(readFileSync(file('plugin.json'), 'utf8')) : {};
  const keys = [
    ['id', json.id === ID],
    ['type', json.type === 'datasource'],
    ['name', typeof json.name === 'string' && json.name !== ''],
    ['backend', json.backend === true],
    ['executable', json.executable === 'gpx_qelmira' && `${json.executable}_linux_amd64` === EXECUTABLE],
    ['alerting', json.alerting === true],
    ['metrics', json.metrics === true],
    ['info.description', typeof json.info?.description === 'string' && json.info.description !== ''],
    ['info.author.name', typeof json.info?.author?.name === 'string' && json.info.author.name !== ''],
    ['info.version', json.info?.version === version],
    ['info.updated', /^\d{4}-\d{2}-\d{2}$/.test(json.info?.updated ?? '')],
    ['info.keywords', Array.isArray(json.info?.keywords) && json.info.keywords.length > 0],
    ['info.logos', ['small', 'large'].every((size) => existsSync(file(json.info?.logos?.[size] ?? '-')))],
    ['info.links', Array.isArray(json.info?.links) && json.info.links.every((l) => l.name && /^https:\/\//.test(l.url))],
    ['dependencies.grafanaDependency', json.dependencies?.grafanaDependency === '>=10.4.0'],
    ['dependencies.plugins', Array.isArray(json.dependencies?.plugins)],
  ];
  const wrong = keys.filter(([, ok]) => !ok).map(([key]) => key);
  check('plugin.json carries the keys of a catalog backend data source', wrong.length === 0, `wrong: ${wrong.join(' ')}`);
  const changelog = existsSync(file('CHANGELOG.md')) ? readFileSync(file('CHANGELOG.md'), 'utf8') : '';
  check('CHANGELOG.md has an entry for this version', changelog.includes(`## ${version}`));
} finally {
  rmSync(unpacked, { recursive: true, force: true });
}
const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
