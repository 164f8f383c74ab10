// Bundles the browser test's page with React and @grafana/* included, as Grafana would provide them.
const path = require('path');

const root = path.resolve(__dirname, '../../..');

module.exports = (outputPath) => ({
  mode: 'development',
  devtool: false,
  context: root,
  entry: { page: './tests/frontend/browser/page.tsx' },
  output: { path: outputPath, filename: '[name].js' },
  resolve: {
    extensions: ['.ts', '.tsx', '.js', '.mjs'],
    // Grafana's plugin loader, which the page never uses; its extension-less imports do not resolve.
    alias: { 'systemjs/dist/system$': false, 'systemjs/dist/extras/amd$': false, 'systemjs-cjs-extra$': false },
  },
  module: {
    rules: [
      { test: /\.tsx?$/, loader: 'esbuild-loader', options: { target: 'es2020' } },
      { test: /\.m?js$/, resolve: { fullySpecified: false } },
      { test: /\.css$/, type: 'asset/source' },
    ],
  },
  performance: { hints: false },
});
