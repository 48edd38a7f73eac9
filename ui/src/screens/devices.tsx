import { useEffect, useState } from 'preact/hooks';
import { get, page, qs } from '../api';
import { when } from '../format';
import { t } from '../i18n';
import { Pager, Problem } from '../ui';

interface Device {
  device_id: number;
  device_uuid: string;
  hostname: string;
  os_platform: string;
  os_family: string;
  os_version: string;
  created_at: string;
}

const PER_PAGE = 20;

export function Devices() {
  const [p, setP] = useState(1);
  const [list, setList] = useState<{ data: Device[]; total: number } | null>(null);
  const [mine, setMine] = useState('');
  const [err, setErr] = useState<unknown>(null);
  const load = async () => {
    setErr(null);
    try {
      setList(await page<Device>('/v1/devices' + qs({ page: p, per_page: PER_PAGE })));
      get<{ device_uuid: string }>('/v1/device/status').then((s) => setMine(s.device_uuid), () => {});
    } catch (e) {
      setErr(e);
    }
  };
  useEffect(() => {
    load();
  }, [p]);
  return (
    <section class="card">
      <h1>{t('devicesTitle')}</h1>
      <Problem error={err} retry={load} />
      {list && list.data.length === 0 && <p class="muted">{t('noDevices')}</p>}
      {list && list.data.length > 0 && (
        <div class="scroll">
          <table>
            <thead>
              <tr>
                <th>{t('hostname')}</th>
                <th>{t('os')}</th>
                <th>{t('deviceUuid')}</th>
                <th>{t('created')}</th>
              </tr>
            </thead>
            <tbody>
              {list.data.map((d) => (
                <tr key={d.device_uuid}>
                  <td>
                    {d.hostname} {d.device_uuid === mine && <span class="badge">{t('thisHost')}</span>}
                  </td>
                  <td>{[d.os_platform, d.os_version].filter(Boolean).join(' ')}</td>
                  <td class="mono">{d.device_uuid}</td>
                  <td>{when(d.created_at)}</td>
                </tr>
              ))}
            </tbody>
          </table>
        </div>
      )}
      {list && <Pager page={p} pages={Math.ceil(list.total / PER_PAGE)} onPage={setP} />}
    </section>
  );
}
