import { mount, unmount } from 'svelte';
import App from './App.svelte';
import SignIn from './components/SignIn.svelte';
import './styles.css';
import { installCodeCopy } from './lib/clipboard';
import { checkAccess, onSignedOut } from './lib/signin';

installCodeCopy();

const target = document.getElementById('app')!;

function startApp(): void {
  mount(App, { target });
  // The token changed while the page was open: the page starts again and asks for the new one.
  onSignedOut(() => location.reload());
}

// A device beyond the server's machine signs in first; the app starts once the cookie is set.
async function start(): Promise<void> {
  const access = await checkAccess();
  if (!access.signIn) {
    startApp();
    return;
  }
  const form = mount(SignIn, {
    target,
    props: {
      notice: access.notice,
      onSignedIn: () => {
        void unmount(form);
        startApp();
      },
    },
  });
}

void start();
