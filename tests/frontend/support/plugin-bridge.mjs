// Runs the real plugin executable under the host simulator against the API double, and answers
// in the shapes Grafana's server gives the browser: resource replies, and /api/ds/query replies
// with frames as data-frame JSON. Shared by the browser test and the dashboard test.
//
// QELMIRA_PLUGIN, QELMIRA_HOST_SIMULATOR and QELMIRA_API_DOUBLE name the three executables.
import { execFile, spawn } from 'node:child_process';
import { join } from 'node:path';

export const API_KEY = 'frontend-test-key';

export function executablesFromEnvironment() {
  const executables = {
    plugin: process.env.QELMIRA_PLUGIN,
    hostSimulator: process.env.QELMIRA_HOST_SIMULATOR,
    apiDouble: process.env.QELMIRA_API_DOUBLE,
  };
  return Object.values(executables).every(Boolean) ? executables : undefined;
}

/**
 * Starts the API double (with `args` such as ["--clan-members", "8"]); resolves with its origin
 * (the one line it prints once it serves) and a stop.
 */
export function startApiDouble(executables, scratch, args = []) {
  const caFile = join(scratch, 'ca.pem');
  const child = spawn(executables.apiDouble, ['--ca-file', caFile, ...args], { stdio: ['ignore', 'pipe', 'inherit'] });
  const stop = () => child.kill('SIGTERM');
  return new Promise((done, fail) => {
    let out = '';
    child.on('exit', (code) => fail(new Error(`api-double exited with ${code}`)));
    child.stdout.on('data', (chunk) => {
      out += chunk;
      if (out.includes('\n')) done({ origin: out.split('\n')[0].trim(), caFile, stop });
    });
  });
}

function simulate(executables, api, call) {
  // The store on disk off, so that no test leaves one in the default folder.
  const env = {
    QELMIRA_API_ORIGIN: api.origin,
    QELMIRA_SEARCH_ORIGIN: api.origin,
    SSL_CERT_FILE: api.caFile,
    GF_PLUGIN_CACHE_DIR: 'off',
  };
  const args = [
    '--json',
    ...Object.entries(env).flatMap(([name, value]) => ['--env', `${name}=${value}`]),
    '--plugin-id', 'tarrowin-qelmira-datasource',
    '--secure-key', 'apiKey',
    '--secure', `apiKey=${API_KEY}`,
    ...call,
    '--', executables.plugin,
  ];
  return new Promise((done) =>
    execFile(executables.hostSimulator, args, { timeout: 90_000, env: { ...process.env, ...env } }, (error, stdout) =>
      done({
        error,
        stdout,
        objects: stdout
          .split('\n')
          .filter((line) => line.startsWith('{'))
          .map((line) => JSON.parse(line)),
      })
    )
  );
}

/** One resource call, as Grafana would make it: resolves with { status, body }. */
export async function callResource(executables, api, path, body) {
  const { error, stdout, objects } = await simulate(executables, api, [
    'resource', '--path', path, '--method', 'POST', '--body', body,
  ]);
  const reply = objects.find((object) => typeof object.status === 'number' && typeof object.body === 'string');
  if (!reply) throw new Error(`host simulator gave no resource reply: ${error ?? stdout}`);
  return reply;
}

// The simulator's Arrow types ("nullable float64" and so on) as data-frame JSON's field types.
const FIELD_TYPES = { time: 'time', int64: 'number', float64: 'number', string: 'string', bool: 'boolean' };
const plainType = (type) => type.replace(/^nullable /, '');

// A cell as data-frame JSON carries it: times in epoch milliseconds; a float64 without a JSON
// form, which the simulator names in a string, as the number.
function cellJson(type, value) {
  if (value === null) return null;
  if (type === 'time') return Date.parse(value);
  if (type === 'float64' && typeof value === 'string') return { NaN: NaN, '+Inf': Infinity, '-Inf': -Infinity }[value];
  return value;
}

/**
 * A frame as the simulator prints it, as data-frame JSON: the frame's meta and each field's
 * labels and config from the Arrow metadata kept, as Grafana's server keeps them.
 */
export function frameJson(frame) {
  return {
    schema: {
      name: frame.name,
      refId: frame.refId,
      ...(frame.meta && { meta: frame.meta }),
      fields: frame.fields.map(({ name, type, labels, config }) => ({
        name,
        type: FIELD_TYPES[plainType(type)] ?? type,
        ...(labels && { labels }),
        ...(config && { config }),
      })),
    },
    data: { values: frame.fields.map(({ type, values }) => values.map((value) => cellJson(plainType(type), value))) },
  };
}

/**
 * The body of a /api/ds/query request (queries with their refIds, "from" and "to" in epoch ms)
 * through the plugin; resolves with the reply Grafana's server would send.
 */
export async function queryData(executables, api, request) {
  const call = ['query'];
  // Grafana's server takes the kind, the interval and the most points from each query's model.
  for (const { refId, datasource, datasourceId, ...model } of request.queries) {
    call.push('--ref', refId, '--json', JSON.stringify(model), '--from', String(request.from), '--to', String(request.to));
    if (model.queryType) call.push('--query-type', model.queryType);
    if (model.intervalMs) call.push('--interval-ms', String(Math.round(model.intervalMs)));
    if (model.maxDataPoints) call.push('--max-data-points', String(model.maxDataPoints));
  }
  const { error, stdout, objects } = await simulate(executables, api, call);
  const reply = objects.find((object) => object.responses);
  if (!reply) throw new Error(`host simulator gave no query reply: ${error ?? stdout}`);
  const results = {};
  for (const [refId, response] of Object.entries(reply.responses)) {
    results[refId] = {
      status: response.status,
      ...(response.error && { error: response.error }),
      frames: response.frames.map(frameJson),
    };
  }
  return { results };
}
