// Builds dist/module.js the way Grafana loads a plugin's frontend: one AMD module whose
// dependencies on React, Grafana's packages and the libraries Grafana shares are left to Grafana.
const fs = require('fs');
const path = require('path');

const pluginJson = require('./src/plugin.json');
const { version } = require('./package.json');

// plugin.json takes the version (one source: package.json) and the build's date at build time;
// SOURCE_DATE_EPOCH fixes the date for a reproducible package.
const buildDate = new Date(process.env.SOURCE_DATE_EPOCH ? Number(process.env.SOURCE_DATE_EPOCH) * 1000 : Date.now());
const FILLED_IN = { '%VERSION%': version, '%TODAY%': buildDate.toISOString().slice(0, 10) };

// What Grafana hands to plugins at run time. Bundling any of these would load a second copy.
const SHARED_WITH_GRAFANA = [
  'react',
  'react-dom',
  'rxjs',
  'lodash',
  '@emotion/css',
  '@emotion/react',
  /^@grafana\/(data|ui|runtime)(\/.*)?$/,
  /^rxjs\/.*/,
];

// The files that sit beside module.js in the plugin folder. plugin.json keeps a single source in
// src/; the executable is written into dist/ by the C++ build, so dist/ is never cleaned here.
const STATIC_FILES = [
  ['src/README.md', 'README.md'],
  ['CHANGELOG.md', 'CHANGELOG.md'],
  ['LICENSE', 'LICENSE'],
  ['src/img', 'img'],
  ['docs/query-editor.png', 'img/query-editor.png'],
  ['src/dashboards', 'dashboards'],
];

class CopyStaticFiles {
  apply(compiler) {
    compiler.hooks.afterEmit.tap('CopyStaticFiles', () => {
      for (const [from, to] of STATIC_FILES) {
        fs.cpSync(path.resolve(__dirname, from), path.resolve(__dirname, 'dist', to), { recursive: true });
      }
      const template = fs.readFileSync(path.resolve(__dirname, 'src/plugin.json'), 'utf8');
      const filled = template.replace(/%VERSION%|%TODAY%/g, (mark) => FILLED_IN[mark]);
      fs.writeFileSync(path.resolve(__dirname, 'dist/plugin.json'), filled);
    });
  }
}

module.exports = {
  mode: 'production',
  context: __dirname,
  entry: { module: './src/module.ts' },
  // The catalog asks for module.js.map beside module.js.
  devtool: 'source-map',
  output: {
    path: path.resolve(__dirname, 'dist'),
    filename: '[name].js',
    library: { type: 'amd' },
    publicPath: `public/plugins/${pluginJson.id}/`,
    uniqueName: pluginJson.id,
  },
  externals: SHARED_WITH_GRAFANA,
  resolve: { extensions: ['.ts', '.tsx', '.js'] },
  module: {
    rules: [{ test: /\.tsx?$/, loader: 'esbuild-loader', options: { target: 'es2020' } }],
  },
  plugins: [new CopyStaticFiles()],
  performance: { hints: false },
};
