// The bundled dashboards' panels as Grafana draws them, for the browser test: each panel's
// queries through the data source, its transformations (Grafana's own), its field config, and
// @grafana/ui's own time series, bar gauge and table. Grafana's node graph panel is not part of
// @grafana/ui: the fireteams panel is drawn here as a plain SVG of its "nodes" and "edges" frames.
import {
  applyFieldOverrides,
  DataFrame,
  DataQueryRequest,
  DataTransformerConfig,
  Field,
  FieldConfigSource,
  getFieldDisplayValues,
  GrafanaTheme2,
  TimeRange,
  transformDataFrame,
  VizOrientation,
} from '@grafana/data';
import { BarGauge, BarGaugeDisplayMode, Table, TimeSeries, useTheme2 } from '@grafana/ui';
import React, { useEffect, useState } from 'react';
import { lastValueFrom } from 'rxjs';

import { DataSource } from '../../../src/datasource';
import { QelmiraQuery, QelmiraVariableQuery } from '../../../src/types';
import { fillVariables, panelRequest, VariableLike } from '../support/grafana';

type Json = Record<string, any>; // eslint-disable-line @typescript-eslint/no-explicit-any

export interface DashboardJson {
  title: string;
  time: { from: string; to: string };
  templating: { list: VariableLike[] };
  panels: Json[];
}

// What Grafana's time series panel gives a field the dashboard leaves unset.
const TIME_SERIES_DEFAULTS = {
  drawStyle: 'line',
  lineInterpolation: 'linear',
  barAlignment: 0,
  lineWidth: 1,
  fillOpacity: 0,
  gradientMode: 'none',
  spanNulls: false,
  insertNulls: false,
  showPoints: 'auto',
  pointSize: 5,
  stacking: { mode: 'none', group: 'A' },
  axisPlacement: 'auto',
  axisLabel: '',
  axisColorMode: 'text',
  axisBorderShow: false,
  axisCenteredZero: false,
  scaleDistribution: { type: 'linear' },
  hideFrom: { tooltip: false, viz: false, legend: false },
  thresholdsStyle: { mode: 'off' },
};

// The panel's own settings as Grafana's option registry would apply them: the panel type's
// defaults, the dashboard's, then each override that names a field. Everything else of a field's
// config came from the plugin.
export function withPanelConfig(frame: DataFrame, panel: Json): DataFrame {
  const { defaults = {}, overrides = [] } = (panel.fieldConfig ?? {}) as FieldConfigSource;
  const typeDefaults = panel.type === 'timeseries' ? TIME_SERIES_DEFAULTS : {};
  const color = panel.type === 'timeseries' || panel.type === 'bargauge' ? { color: { mode: 'palette-classic' } } : {};
  const fields = frame.fields.map((field) => {
    const config: Json = { ...color, ...field.config, ...defaults, custom: { ...typeDefaults, ...defaults.custom, ...field.config.custom } };
    for (const { matcher, properties } of overrides) {
      if (matcher.id === 'byName' && matcher.options === field.name) {
        for (const { id, value } of properties) {
          if (id.startsWith('custom.')) {
            config.custom[id.slice('custom.'.length)] = value;
          } else {
            config[id] = value;
          }
        }
      }
    }
    return { ...field, config };
  });
  return { ...frame, fields };
}

/** A panel's frames as its visualisation receives them, or why there are none. */
interface PanelData {
  frames?: DataFrame[];
  error?: string;
  range: TimeRange;
}

async function runPanel(datasource: DataSource, dashboard: DashboardJson, panel: Json, theme: GrafanaTheme2): Promise<PanelData> {
  const request = panelRequest(panel, dashboard.time);
  // The dashboard's queries name the data source through its variable, which a page has no server to resolve.
  request.targets = panel.targets.map(({ datasource: _, ...target }: Json) => target);
  const response = await lastValueFrom(datasource.query(request as DataQueryRequest<QelmiraQuery>));
  if (response.errors?.length) {
    return { error: response.errors.map(({ message }) => message).join('; '), range: request.range };
  }
  const transformed = await lastValueFrom(
    transformDataFrame((panel.transformations ?? []) as DataTransformerConfig[], response.data)
  );
  const frames = applyFieldOverrides({
    data: transformed.map((frame) => withPanelConfig(frame, panel)),
    fieldConfig: { defaults: {}, overrides: [] },
    replaceVariables: (value: string) => value,
    theme,
    timeZone: 'utc',
  });
  return { frames, range: request.range };
}

const column = (frame: DataFrame | undefined, name: string): unknown[] =>
  frame?.fields.find((field: Field) => field.name === name)?.values ?? [];

/** The fireteams node graph as a plain SVG: members on a circle, a line per pair who played together. */
function NodeGraph({ frames, width, height }: { frames: DataFrame[]; width: number; height: number }) {
  const theme = useTheme2();
  const nodes = frames.find(({ name }) => name === 'nodes');
  const edges = frames.find(({ name }) => name === 'edges');
  const ids = column(nodes, 'id') as string[];
  const games = column(nodes, 'mainstat') as number[];
  const hours = column(nodes, 'secondarystat') as number[];
  const titles = column(nodes, 'title') as string[];
  const together = column(edges, 'mainstat') as number[];
  const most = Math.max(1, ...together);
  // An ellipse as wide as the panel, with room for the names outside it.
  const [rx, ry] = [width / 2 - 150, height / 2 - 44];
  const at = new Map(
    ids.map((id, i) => {
      const angle = (2 * Math.PI * i) / ids.length - Math.PI / 2;
      return [id, { x: width / 2 + rx * Math.cos(angle), y: height / 2 + ry * Math.sin(angle), cos: Math.cos(angle), sin: Math.sin(angle) }];
    })
  );
  const sources = column(edges, 'source') as string[];
  const targets = column(edges, 'target') as string[];
  return (
    <svg width={width} height={height} data-testid="node-graph" role="img">
      {sources.map((source, e) => {
        const [a, b] = [at.get(source), at.get(targets[e])];
        return a && b ? (
          <line
            key={`edge-${e}`}
            data-edge={`${source}-${targets[e]}`}
            x1={a.x}
            y1={a.y}
            x2={b.x}
            y2={b.y}
            stroke={theme.colors.text.secondary}
            strokeOpacity={0.25 + (0.6 * together[e]) / most}
            strokeWidth={1 + (5 * together[e]) / most}
          >
            <title>{`${together[e]} games together`}</title>
          </line>
        ) : null;
      })}
      {ids.map((id, i) => {
        const { x, y, cos, sin } = at.get(id)!;
        // The name beside the node, on the side away from the middle.
        const label = { x: x + 34 * cos, y: y + 30 * sin + 4, anchor: Math.abs(cos) < 0.3 ? 'middle' : cos > 0 ? 'start' : ('end' as const) } as const;
        return (
          <g key={id} data-node={id}>
            <circle cx={x} cy={y} r={26} fill={theme.colors.background.primary} stroke={theme.visualization.getColorByName('green')} strokeWidth={3} />
            <text x={x} y={y - 2} textAnchor="middle" fontSize={12} fill={theme.colors.text.primary}>
              {games[i]}
            </text>
            <text x={x} y={y + 12} textAnchor="middle" fontSize={10} fill={theme.colors.text.secondary}>
              {`${hours[i].toFixed(1)} h`}
            </text>
            <text x={label.x} y={label.y} textAnchor={label.anchor} fontSize={12} fill={theme.colors.text.primary}>
              {titles[i]}
            </text>
          </g>
        );
      })}
    </svg>
  );
}

/** A bar gauge panel: one @grafana/ui bar gauge per value its reduce options give. */
function BarGauges({ panel, frames, width, height }: { panel: Json; frames: DataFrame[]; width: number; height: number }) {
  const theme = useTheme2();
  const values = getFieldDisplayValues({
    fieldConfig: { defaults: {}, overrides: [] },
    reduceOptions: panel.options.reduceOptions,
    replaceVariables: (value: string) => value,
    theme,
    data: frames,
    timeZone: 'utc',
  });
  const each = Math.max(20, Math.floor(height / Math.max(1, values.length)) - 4);
  return (
    <div data-testid="bar-gauges">
      {values.map((value, i) => (
        <div key={i} style={{ marginBottom: 4 }}>
          <BarGauge
            value={value.display}
            field={value.field}
            display={value.view?.getFieldDisplayProcessor(value.colIndex ?? 0)}
            theme={theme}
            width={width}
            height={each}
            orientation={VizOrientation.Horizontal}
            displayMode={panel.options.displayMode as BarGaugeDisplayMode}
            showUnfilled={panel.options.showUnfilled}
            valueDisplayMode={panel.options.valueMode}
            namePlacement={panel.options.namePlacement}
          />
        </div>
      ))}
    </div>
  );
}

const GRID_COLUMN = 50; // pixels to one of the dashboard's 24 columns
const GRID_ROW = 30; // pixels to one grid row

function PanelView({ panel, data }: { panel: Json; data?: PanelData }) {
  const width = panel.gridPos.w * GRID_COLUMN - 8;
  const height = panel.gridPos.h * GRID_ROW - 8;
  const inner = { width: width - 16, height: height - 40 };
  const theme = useTheme2();
  const notices = (data?.frames ?? []).flatMap((frame) => frame.meta?.notices ?? []);
  let body: React.ReactNode = <p>Loading</p>;
  if (data?.error) {
    body = <p style={{ color: theme.colors.error.text }}>{data.error}</p>;
  } else if (data?.frames) {
    switch (panel.type) {
      case 'timeseries':
        body = (
          <TimeSeries
            frames={data.frames}
            timeRange={data.range}
            timeZone="utc"
            legend={panel.options.legend}
            options={panel.options}
            {...inner}
          />
        );
        break;
      case 'bargauge':
        body = <BarGauges panel={panel} frames={data.frames} {...inner} />;
        break;
      case 'table':
        body = <Table data={data.frames[0]} initialSortBy={panel.options.sortBy} {...inner} />;
        break;
      case 'nodegraph':
        body = <NodeGraph frames={data.frames} {...inner} />;
        break;
      default:
        body = <p>No drawing of a {panel.type} panel here</p>;
    }
  }
  return (
    <section
      data-testid={`panel-${panel.id}`}
      data-panel-type={panel.type}
      data-state={data?.error ? 'error' : data?.frames ? 'done' : 'loading'}
      style={{
        width,
        height,
        padding: 8,
        border: `1px solid ${theme.colors.border.weak}`,
        borderRadius: 2,
        background: theme.colors.background.primary,
        overflow: 'hidden',
      }}
    >
      <h6 style={{ margin: '0 0 8px', display: 'flex', justifyContent: 'space-between' }}>
        <span style={{ whiteSpace: 'nowrap' }}>{panel.title}</span>
        {notices.length > 0 && (
          <span
            data-testid="notice"
            title={notices.map(({ text }) => text).join('; ')}
            style={{ color: theme.colors.warning.text, marginLeft: 8, whiteSpace: 'nowrap', overflow: 'hidden', textOverflow: 'ellipsis' }}
          >
            ⚠ {notices.map(({ text }) => text).join('; ')}
          </span>
        )}
      </h6>
      {body}
    </section>
  );
}

/** Panels of a dashboard laid out on its grid, its variables filled from the plugin first. */
export function DashboardPanels({
  dashboard,
  values,
  datasource,
  panels,
  testId,
}: {
  dashboard: DashboardJson;
  values: Record<string, string | string[]>;
  datasource: DataSource;
  panels: Json[];
  testId: string;
}) {
  const theme = useTheme2();
  const [data, setData] = useState<Record<number, PanelData>>({});
  useEffect(() => {
    const failed = (panel: Json, error: unknown): PanelData => ({
      error: String((error as Json)?.data?.message ?? error),
      range: panelRequest(panel, dashboard.time).range,
    });
    const drawn = panels.filter(({ type }) => type !== 'row');
    (async () => {
      try {
        await fillVariables(dashboard.templating.list, values, (query: QelmiraVariableQuery) => datasource.metricFindQuery(query));
      } catch (error) {
        // No panel can run without its variables; each says why.
        setData(Object.fromEntries(drawn.map((panel) => [panel.id, failed(panel, error)])));
        return;
      }
      await Promise.all(
        drawn.map(async (panel) => {
          let answered: PanelData;
          try {
            answered = await runPanel(datasource, dashboard, panel, theme);
          } catch (error) {
            answered = failed(panel, error);
          }
          setData((before) => ({ ...before, [panel.id]: answered }));
        })
      );
    })();
  }, [dashboard, values, datasource, panels, theme]);
  const top = Math.min(...panels.map(({ gridPos }) => gridPos.y));
  const bottom = Math.max(...panels.map(({ gridPos }) => gridPos.y + gridPos.h));
  const drawn = panels.filter(({ type }) => type !== 'row');
  const done = drawn.every(({ id }) => data[id]);
  return (
    <section
      data-testid={testId}
      data-done={done}
      style={{ position: 'relative', width: 24 * GRID_COLUMN, height: (bottom - top) * GRID_ROW + 40, background: theme.colors.background.canvas }}
    >
      {panels.map((panel) => (
        <div
          key={panel.id}
          style={{ position: 'absolute', left: panel.gridPos.x * GRID_COLUMN, top: (panel.gridPos.y - top) * GRID_ROW + 36 }}
        >
          {panel.type === 'row' ? <h4>{panel.title}</h4> : <PanelView panel={panel} data={data[panel.id]} />}
        </div>
      ))}
      <h4 style={{ position: 'absolute', left: 0, top: 4, margin: 0 }}>{dashboard.title}</h4>
    </section>
  );
}

/** The panels of one row: the row and the panels after it up to the next row. */
export function rowPanels(dashboard: DashboardJson, title: string): Json[] {
  const start = dashboard.panels.findIndex(({ type, title: t }) => type === 'row' && t === title);
  const next = dashboard.panels.findIndex((panel, i) => i > start && panel.type === 'row');
  return dashboard.panels.slice(start, next < 0 ? undefined : next);
}
