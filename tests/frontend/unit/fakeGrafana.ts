// Stand-ins for the parts of Grafana the frontend talks to: the backend server (every resource
// call goes through its fetch) and the template service.
import { BackendSrv, BackendSrvRequest, setBackendSrv } from '@grafana/runtime';
import { Observable, throwError } from 'rxjs';

import { DataSource } from '../../../src/datasource';
import { fakeTemplateSrv, instanceSettings } from '../support/grafana';

export const RESOURCES = '/api/datasources/uid/qelmira-uid/resources/';

export interface ResourceCall {
  path: string;
  method?: string;
  body: unknown;
}

/** A resource's answer: a reply body, or a failure shaped like Grafana's fetch errors. */
export type Answer = { reply: unknown } | { status: number; message: string };
export type Answers = Record<string, Answer | ((body: unknown) => Answer | Promise<Answer>)>;

export function fakeBackend(answers: Answers): ResourceCall[] {
  const calls: ResourceCall[] = [];
  const fetch = (request: BackendSrvRequest): Observable<unknown> => {
    const path = request.url.startsWith(RESOURCES) ? request.url.slice(RESOURCES.length) : request.url;
    calls.push({ path, method: request.method, body: request.data });
    const answer = answers[path];
    if (!answer) {
      return throwError(() => ({ status: 404, data: { message: 'resource not found' } }));
    }
    return new Observable((subscriber) => {
      Promise.resolve(typeof answer === 'function' ? answer(request.data) : answer).then((settled) => {
        if ('reply' in settled) {
          subscriber.next({ data: settled.reply, status: 200, ok: true });
          subscriber.complete();
        } else {
          subscriber.error({ status: settled.status, data: { message: settled.message } });
        }
      });
    });
  };
  setBackendSrv({ fetch } as unknown as BackendSrv);
  return calls;
}

export { fakeTemplateSrv };

export function makeDataSource(templateSrv = fakeTemplateSrv()): DataSource {
  return new DataSource(instanceSettings('qelmira-uid'), templateSrv);
}

/** Replies in the shapes the backend answers with. */
export const PLAYER_REPLY = [
  {
    bnetId: 0,
    bungieName: 'Ikora#0042',
    displayName: 'Ikora',
    membershipId: '4611686018400000001',
    membershipType: 3,
    crossSaveOverride: { membershipId: '', membershipType: 0 },
    emblemHash: 1907674139,
    lastPlayed: '2024-05-05T04:59:03Z',
    score: 1,
  },
  {
    bungieName: 'Ikorath#0101',
    membershipId: '4611686018400000002',
    membershipType: 2,
  },
];

export const CHARACTER_REPLY = [
  { characterId: '2305843009200000011', description: 'Warlock' },
  { characterId: '2305843009200000012', description: 'Hunter' },
  { characterId: '2305843009200000013', description: 'Titan' },
];

export const MODE_REPLY = [
  { value: 5, label: 'Crucible' },
  { value: 7, label: 'PvE' },
  { value: 5, label: 'All PvP' },
  { value: 0, label: 'None' },
  { value: 4, label: 'Raid' },
];

export const CLAN_REPLY = [
  { groupId: '4305443', name: 'Vanguard Remnant', callsign: 'VGRM', memberCount: 97 },
  { groupId: '4305444', name: 'Vanguard Reborn', callsign: '', memberCount: 1 },
];

export const CLAN_MEMBERS_REPLY = [
  { name: 'Ikora#0042', membershipType: 3, membershipId: '4611686018400000001' },
  { name: 'Ikorath#0101', membershipType: 2, membershipId: '4611686018400000002' },
];
