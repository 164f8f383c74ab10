import unit from '../vitest.config.mts';

// The dashboard test starts the plugin for each query: it runs on its own, with a long timeout.
export default {
  ...unit,
  test: {
    ...unit.test,
    include: ['tests/frontend/dashboard/**/*.test.ts'],
    testTimeout: 120_000,
    hookTimeout: 120_000,
  },
};
