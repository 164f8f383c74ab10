// The development Grafana of docker-compose.yaml, checked for structure where Docker is not at
// hand: the files parse, the paths they name exist (or are what the package script stages), and
// the provisioning the compose file mounts reaches the plugin, its key and its dashboard.
import { existsSync, readFileSync } from 'node:fs';
import { join } from 'node:path';
import YAML from 'yaml';
import { describe, expect, test } from 'vitest';

const root = join(__dirname, '../../..');
const read = (path: string) => readFileSync(join(root, path), 'utf8');
const plugin = JSON.parse(read('src/plugin.json'));
const compose = YAML.parse(read('docker-compose.yaml'));
const grafana = compose.services.grafana;

// The folder scripts/package.sh stages the plugin in, before it zips it.
const packageScript = read('scripts/package.sh');
const stageDir = /^stage=\$ROOT\/(\S+)$/m.exec(packageScript)?.[1];
const staged = `${stageDir}/${plugin.id}`;

const volumes: Array<{ host: string; container: string }> = grafana.volumes.map((volume: string) => {
  const [host, container] = volume.split(':');
  return { host: host.replace(/^\.\//, ''), container };
});
/** The repository path a container path comes from, through the volumes. */
function hostPathOf(containerPath: string): string | undefined {
  const volume = volumes.find(({ container }) => containerPath === container || containerPath.startsWith(`${container}/`));
  return volume && join(volume.host, containerPath.slice(volume.container.length));
}

function atLeast(version: string, floor: string): boolean {
  const [a, b] = [version, floor].map((v) => v.split('.').map(Number));
  for (let i = 0; i < 3; i++) if (a[i] !== b[i]) return a[i] > b[i];
  return true;
}

describe('docker-compose.yaml', () => {
  test("runs Grafana's image at a version the plugin supports, unsigned plugin allowed", () => {
    const image = /^grafana\/grafana(-oss|-enterprise)?:\$\{GRAFANA_VERSION:-(\d+\.\d+\.\d+)\}$/.exec(grafana.image);
    expect(image, grafana.image).not.toBeNull();
    const floor = /^>=(\d+\.\d+\.\d+)$/.exec(plugin.dependencies.grafanaDependency)![1];
    expect(atLeast(image![2], floor)).toBe(true);
    expect(grafana.environment.GF_PLUGINS_ALLOW_LOADING_UNSIGNED_PLUGINS.split(',')).toContain(plugin.id);
  });

  test('every path it mounts exists; the plugin comes from the folder the package script stages', () => {
    expect(stageDir).toBeDefined();
    expect(volumes).toContainEqual({ host: staged, container: `/var/lib/grafana/plugins/${plugin.id}` });
    const missing = volumes.filter(({ host }) => host !== staged && !existsSync(join(root, host)));
    expect(missing).toEqual([]);
  });
});

describe('provisioning/', () => {
  test('the data source is the plugin, its key from the environment the compose file passes on', () => {
    const { datasources } = YAML.parse(read(hostPathOf('/etc/grafana/provisioning/datasources/qelmira.yaml')!));
    expect(datasources).toEqual([
      expect.objectContaining({ type: plugin.id, secureJsonData: { apiKey: '${QELMIRA_API_KEY}' } }),
    ]);
    expect(Object.keys(grafana.environment)).toContain('QELMIRA_API_KEY');
  });

  test("the dashboard provider reads a mounted folder that holds the plugin's bundled dashboard", () => {
    const { providers } = YAML.parse(read(hostPathOf('/etc/grafana/provisioning/dashboards/qelmira.yaml')!));
    expect(providers).toHaveLength(1);
    const folder = hostPathOf(providers[0].options.path);
    expect(folder, providers[0].options.path).toBeDefined();
    const bundled = plugin.includes.find(({ type }: { type: string }) => type === 'dashboard').path;
    const file = join(root, folder!, bundled.split('/').pop());
    expect(existsSync(file), file).toBe(true);
    expect(readFileSync(file, 'utf8')).toBe(read(join('src', bundled)));
  });
});
