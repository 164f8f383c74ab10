import { DataSourcePluginOptionsEditorProps } from '@grafana/data';
import { InlineField, InlineSwitch, SecretInput } from '@grafana/ui';
import React from 'react';

import { QelmiraOptions, QelmiraSecureJsonData } from '../types';

type Props = DataSourcePluginOptionsEditorProps<QelmiraOptions, QelmiraSecureJsonData>;

export const API_KEY_PAGE = 'https://www.bungie.net/en/Application';

/** The API key is write-only: Grafana stores it encrypted and only reports that it is set. */
export function ConfigEditor({ options, onOptionsChange }: Props) {
  const setApiKey = (apiKey: string) =>
    onOptionsChange({ ...options, secureJsonData: { ...options.secureJsonData, apiKey } });
  const resetApiKey = () =>
    onOptionsChange({
      ...options,
      secureJsonFields: { ...options.secureJsonFields, apiKey: false },
      secureJsonData: { ...options.secureJsonData, apiKey: '' },
    });

  const historyCache = options.jsonData?.historyCache ?? true;
  const setHistoryCache = (enabled: boolean) =>
    onOptionsChange({ ...options, jsonData: { ...options.jsonData, historyCache: enabled } });

  return (
    <div>
      <InlineField label="API key" labelWidth={14} htmlFor="qelmira-api-key" interactive>
        <SecretInput
          id="qelmira-api-key"
          width={40}
          isConfigured={Boolean(options.secureJsonFields?.apiKey)}
          value={options.secureJsonData?.apiKey ?? ''}
          placeholder="Your Bungie API key"
          onChange={(event) => setApiKey(event.currentTarget.value)}
          onReset={resetApiKey}
        />
      </InlineField>
      <p>
        Bungie issues API keys to registered applications: create one at{' '}
        <a href={API_KEY_PAGE} target="_blank" rel="noreferrer">
          {API_KEY_PAGE}
        </a>{' '}
        and paste its API key here. Save &amp; test then asks Bungie&apos;s API for a public profile with it.
      </p>
      <InlineField
        label="Cache activity history"
        labelWidth={24}
        htmlFor="qelmira-history-cache"
        tooltip="Keep the activities already read, so that a refresh asks Bungie only for new games"
      >
        <InlineSwitch
          id="qelmira-history-cache"
          value={historyCache}
          onChange={(event) => setHistoryCache(event.currentTarget.checked)}
        />
      </InlineField>
    </div>
  );
}
