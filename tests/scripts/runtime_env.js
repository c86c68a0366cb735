// env is the process environment, read-only, in trusted tasks only; the
// pure helpers are in every task, trusted or not.
'use strict';
print(typeof env, Object.getPrototypeOf(env), Object.isFrozen(env), env === env);
print(typeof env.PATH, env.PATH.length > 0, 'toString' in env, env.NO_SUCH_VARIABLE_HERE);
try { env.PATH = 'x'; } catch (e) { print(e.name); }
try { env.ADDED = 'x'; } catch (e) { print(e.name); }
try { globalThis.env = {}; } catch (e) { print(e.name); }
try { delete globalThis.env; } catch (e) { print(e.name); }
print(env.PATH !== 'x', 'ADDED' in env, typeof env.PATH);

(async () => {
  for (const trusted of [false, true]) {
    const child = new Task();
    child.trusted = trusted;
    child.setImports({parentPath: env.PATH});
    child.activate();
    await child.execute('probe.js');
    child.kill();
  }
})();
