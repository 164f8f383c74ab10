import { DataSourceSettings } from '@grafana/data';
import { render, screen } from '@testing-library/react';
import userEvent from '@testing-library/user-event';
import React, { useState } from 'react';
import { expect, test, vi } from 'vitest';

import { ConfigEditor } from '../../../src/components/ConfigEditor';
import { QelmiraOptions, QelmiraSecureJsonData } from '../../../src/types';

type Settings = DataSourceSettings<QelmiraOptions, QelmiraSecureJsonData>;

function renderConfig(secureJsonFields: Record<string, boolean>, jsonData: QelmiraOptions = {}) {
  const initial = { id: 1, uid: 'q', jsonData, secureJsonFields } as unknown as Settings;
  const onOptionsChange = vi.fn();
  function Host() {
    const [options, setOptions] = useState(initial);
    return (
      <ConfigEditor
        options={options}
        onOptionsChange={(next) => {
          onOptionsChange(next);
          setOptions(next);
        }}
      />
    );
  }
  render(<Host />);
  return onOptionsChange;
}

test('a new key is typed into secureJsonData "apiKey"', async () => {
  const onOptionsChange = renderConfig({});
  await userEvent.setup().type(screen.getByLabelText('API key'), 'abc123');
  expect(onOptionsChange.mock.lastCall?.[0].secureJsonData).toEqual({ apiKey: 'abc123' });
  expect(screen.getByRole('link').getAttribute('href')).toBe('https://www.bungie.net/en/Application');
});

test('a stored key shows as configured, is never shown, and reset clears it for a new one', async () => {
  const onOptionsChange = renderConfig({ apiKey: true });
  const input = screen.getByLabelText('API key') as HTMLInputElement;
  expect(input.disabled).toBe(true);
  expect(input.value).toBe('configured');

  await userEvent.setup().click(screen.getByRole('button', { name: 'Reset' }));

  const reset = onOptionsChange.mock.lastCall?.[0];
  expect(reset.secureJsonFields).toEqual({ apiKey: false });
  expect(reset.secureJsonData).toEqual({ apiKey: '' });
  expect((screen.getByLabelText('API key') as HTMLInputElement).disabled).toBe(false);
});

test('"Cache activity history" is on unless "historyCache" is false, and the switch writes it', async () => {
  const onOptionsChange = renderConfig({});
  const cacheSwitch = screen.getByLabelText('Cache activity history') as HTMLInputElement;
  expect(cacheSwitch.checked).toBe(true);

  await userEvent.setup().click(cacheSwitch);
  expect(onOptionsChange.mock.lastCall?.[0].jsonData).toEqual({ historyCache: false });
  expect((screen.getByLabelText('Cache activity history') as HTMLInputElement).checked).toBe(false);

  await userEvent.setup().click(screen.getByLabelText('Cache activity history'));
  expect(onOptionsChange.mock.lastCall?.[0].jsonData).toEqual({ historyCache: true });
});

test('a stored "historyCache": false shows the switch off', () => {
  renderConfig({}, { historyCache: false });
  expect((screen.getByLabelText('Cache activity history') as HTMLInputElement).checked).toBe(false);
});
