import { defineConfig } from 'vitest/config';

const empty = __dirname + '/unit/empty-module.ts';

export default defineConfig({
  test: {
    root: __dirname + '/../..',
    include: ['tests/frontend/unit/**/*.test.{ts,tsx}'],
    environment: 'jsdom',
    setupFiles: ['tests/frontend/unit/setup.ts'],
    // @grafana/runtime loads SystemJS for Grafana's plugin loader, which these tests never use and
    // whose extension-less import Node cannot resolve; it is inlined so that the alias applies.
    alias: [
      { find: /^@grafana\/runtime$/, replacement: '@grafana/runtime/dist/esm/index.js' },
      { find: /^systemjs\/dist\/(system|extras\/amd)$/, replacement: empty },
      { find: /^systemjs-cjs-extra$/, replacement: empty },
    ],
    server: { deps: { inline: ['@grafana/runtime'] } },
    // @grafana/ui is large: loading it once per file dominates the run, not the tests.
    testTimeout: 20000,
  },
});
