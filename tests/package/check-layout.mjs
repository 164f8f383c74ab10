// Checks the plugin zip as Grafana and its plugin catalog read it: one top folder named after the
// plugin ID, the files beside plugin.json, for each architecture a static launcher, the bundled
// loader and a library folder holding the backend, a notice for every shipped library, and the
// plugin.json keys a backend data source carries.
//
//   node check-layout.mjs ZIP
import { execFileSync } from 'node:child_process';
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { basename, dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const ID = 'tarrowin-qelmira-datasource';
const ARCHITECTURES = { amd64: 'ld-linux-x86-64.so.2', arm64: 'ld-linux-aarch64.so.1' };
const EXECUTABLE = (arch) => `gpx_qelmira_linux_${arch}`;
const PT_INTERP = 3;

const zip = resolve(process.argv[2]);
const root = resolve(dirname(fileURLToPath(import.meta.url)), '../..');
const { version } = JSON.parse(readFileSync(join(root, 'package.json'), 'utf8'));

// The date a build of today writes, as the build reads it (SOURCE_DATE_EPOCH fixes it).
function today() {
  const epoch = process.env.SOURCE_DATE_EPOCH;
  return new Date(epoch ? Number(epoch) * 1000 : Date.now()).toISOString().slice(0, 10);
}

// Whether an ELF file names a program interpreter (a PT_INTERP program header): 64-bit,
// little-endian, as both architectures are.
function hasInterpreter(path) {
  const elf = readFileSync(path);
  const programHeaders = Number(elf.readBigUInt64LE(0x20));
  const size = elf.readUInt16LE(0x36);
  const count = elf.readUInt16LE(0x38);
  for (let i = 0; i < count; i++) {
    if (elf.readUInt32LE(programHeaders + i * size) === PT_INTERP) return true;
  }
  return false;
}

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
  const required = ['plugin.json', 'module.js', 'module.js.map', 'img/logo.svg', 'README.md', 'CHANGELOG.md',
    'LICENSE', 'NOTICES.md'];
  for (const [arch, loader] of Object.entries(ARCHITECTURES)) {
    required.push(EXECUTABLE(arch), loader, `lib/linux_${arch}/${EXECUTABLE(arch)}`, `lib/linux_${arch}/libc.so.6`,
      `lib/linux_${arch}/libsqlite3.so.0`);
  }
  const missing = required.filter((name) => !existsSync(file(name)));
  check('plugin.json, module.js(.map), LICENSE, NOTICES.md and, per architecture, launcher, loader and backend are there',
    missing.length === 0, `missing: ${missing.join(' ')}`);
  // A signature manifest that does not match would keep Grafana from loading the plugin at all.
  check('no MANIFEST.txt', !existsSync(file('MANIFEST.txt')));
  const executables = Object.keys(ARCHITECTURES).flatMap((arch) => [EXECUTABLE(arch), `lib/linux_${arch}/${EXECUTABLE(arch)}`]);
  check('launchers and backends have their execute bits',
    executables.every((name) => existsSync(file(name)) && (statSync(file(name)).mode & 0o111) !== 0));
  // The file Grafana starts must need nothing from the host: no program interpreter.
  const dynamic = Object.keys(ARCHITECTURES).map(EXECUTABLE).filter((name) => !existsSync(file(name)) || hasInterpreter(file(name)));
  check('the launchers are static executables', dynamic.length === 0, dynamic.join(' '));

  const notices = existsSync(file('NOTICES.md')) ? readFileSync(file('NOTICES.md'), 'utf8') : '';
  const unlisted = Object.keys(ARCHITECTURES).flatMap((arch) => {
    const dir = file(`lib/linux_${arch}`);
    const section = notices.split(`## linux/${arch} `)[1]?.split('\n## ')[0] ?? '';
    const shipped = existsSync(dir) ? readdirSync(dir).filter((name) => name !== EXECUTABLE(arch)) : [];
    return [...shipped, ARCHITECTURES[arch]]
      .filter((name) => !new RegExp(`^\\| ${name.replace(/[.+]/g, '\\$&')} \\| .+ \\| https://snapshot\\.debian\\.org/`, 'm').test(section))
      .map((name) => `${arch}/${name}`);
  });
  check('NOTICES.md lists every shipped library with its package, licence and source', unlisted.length === 0,
    `not listed: ${unlisted.join(' ')}`);

  const moduleJs = existsSync(file('module.js')) ? readFileSync(file('module.js'), 'utf8') : '';
  check('module.js is an AMD module that leaves React and @grafana/* to Grafana',
    /^define\(\[[^\]]*"@grafana\/data"[^\]]*"react"/.test(moduleJs) && !moduleJs.includes('react.production'));

  const json = existsSync(file('plugin.json')) ? JSON.parse(readFileSync(file('plugin.json'), 'utf8')) : {};
  const keys = [
    ['id', json.id === ID],
    ['type', json.type === 'datasource'],
    ['name', typeof json.name === 'string' && json.name !== ''],
    ['backend', json.backend === true],
    ['executable', json.executable === 'gpx_qelmira' && `${json.executable}_linux_amd64` === EXECUTABLE('amd64')],
    ['alerting', json.alerting === true],
    ['metrics', json.metrics === true],
    ['info.description', typeof json.info?.description === 'string' && json.info.description !== ''],
    ['info.author.name', typeof json.info?.author?.name === 'string' && json.info.author.name !== ''],
    ['info.version', json.info?.version === version],
    ['info.updated', /^\d{4}-\d{2}-\d{2}$/.test(json.info?.updated ?? '') && json.info.updated === today()],
    ['info.keywords', Array.isArray(json.info?.keywords) && json.info.keywords.length > 0],
    ['info.logos', ['small', 'large'].every((size) => existsSync(file(json.info?.logos?.[size] ?? '-')))],
    ['info.links', Array.isArray(json.info?.links) && json.info.links.every((l) => l.name && /^https:\/\//.test(l.url)) &&
      ['Repository', 'Issues'].every((name) => json.info.links.some((l) => l.name === name))],
    ['info.screenshots', Array.isArray(json.info?.screenshots) && json.info.screenshots.length > 0 &&
      json.info.screenshots.every((shot) => shot.name && existsSync(file(shot.path ?? '-')))],
    ['dependencies.grafanaDependency', json.dependencies?.grafanaDependency === '>=10.4.0'],
    ['dependencies.plugins', Array.isArray(json.dependencies?.plugins)],
  ];
  const wrong = keys.filter(([, ok]) => !ok).map(([key]) => key);
  check('plugin.json carries the keys of a catalog backend data source', wrong.length === 0, `wrong: ${wrong.join(' ')}`);
  const named = [...(json.includes ?? []).map(({ path }) => path), ...(json.info?.screenshots ?? []).map(({ path }) => path)];
  check('every dashboard and screenshot plugin.json names is in the package', named.length > 0 && named.every((path) => existsSync(file(path))),
    `missing: ${named.filter((path) => !existsSync(file(path))).join(' ')}`);
  const changelog = existsSync(file('CHANGELOG.md')) ? readFileSync(file('CHANGELOG.md'), 'utf8') : '';
  check('CHANGELOG.md has an entry for this version', changelog.includes(`## ${version}`));
} finally {
  rmSync(unpacked, { recursive: true, force: true });
}
const failed = results.filter((ok) => !ok).length;
console.log(`${results.length - failed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
