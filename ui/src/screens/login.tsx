import { useEffect, useState } from 'preact/hooks';
import { ApiError, get, send, setToken } from '../api';
import { t } from '../i18n';
import { Field, Problem } from '../ui';

interface Captcha {
  captcha_id?: string;
  captcha_image?: string;
  [k: string]: unknown;
}

export function Login({ notice, onDone }: { notice: string; onDone: () => void }) {
  const [captcha, setCaptcha] = useState<Captcha | null | undefined>(undefined);
  const [capErr, setCapErr] = useState<unknown>(null);
  const [user, setUser] = useState('');
  const [pw, setPw] = useState('');
  const [code, setCode] = useState('');
  const [busy, setBusy] = useState(false);
  const [err, setErr] = useState<unknown>(null);

  const loadCaptcha = async () => {
    setCapErr(null);
    try {
      setCaptcha((await get<Captcha | null>('/v1/captcha')) ?? null);
    } catch (e) {
      setCaptcha(null);
      setCapErr(e);
    }
    setCode('');
  };
  useEffect(() => {
    loadCaptcha();
  }, []);

  const submit = async (e: Event) => {
    e.preventDefault();
    if (!user || !pw || !code || !captcha?.captcha_id) {
      setErr(new Error(t('loginIncomplete')));
      return;
    }
    setBusy(true);
    setErr(null);
    try {
      const d = await send<{ token: string }>('POST', '/v1/login', {
        username: user,
        password: pw,
        captcha_id: captcha.captcha_id,
        captcha_value: code,
      });
      setToken(d.token);
      onDone();
    } catch (e) {
      // An answer without an envelope is a refused form.
      setErr(e instanceof ApiError && e.kind === 'bad' && e.status === 400 ? new Error(t('loginIncomplete')) : e);
      loadCaptcha();
    } finally {
      setBusy(false);
    }
  };

  const img = captcha?.captcha_image ?? '';
  return (
    <section class="card narrow">
      <h1>{t('login')}</h1>
      {notice && (
        <p class="notice" role="status">
          {notice}
        </p>
      )}
      <form onSubmit={submit} aria-busy={busy}>
        <Field id="username" label={t('username')}>
          <input id="username" name="username" autocomplete="username" value={user} onInput={(e) => setUser(e.currentTarget.value)} />
        </Field>
        <Field id="password" label={t('password')}>
          <input id="password" name="password" type="password" autocomplete="current-password" value={pw} onInput={(e) => setPw(e.currentTarget.value)} />
        </Field>
        <Field id="captcha" label={t('captcha')}>
          <div class="captcha">
            <input id="captcha" name="captcha" autocomplete="off" value={code} onInput={(e) => setCode(e.currentTarget.value)} />
            <span class="captcha-shown" aria-label={t('captchaShown')}>
              {captcha === undefined ? '…' : /^data:image\//.test(img) ? <img src={img} alt={t('captchaShown')} /> : img}
            </span>
            <button type="button" onClick={loadCaptcha}>
              {t('captchaRefresh')}
            </button>
          </div>
        </Field>
        {captcha === null && !capErr && <Problem error={new Error(t('captchaUnavailable'))} retry={loadCaptcha} />}
        <Problem error={capErr} retry={loadCaptcha} />
        <Problem error={err} />
        <button type="submit" class="primary" disabled={busy}>
          {busy ? t('loggingIn') : t('login')}
        </button>
      </form>
    </section>
  );
}
