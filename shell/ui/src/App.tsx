// The page's component tree, from the router inwards.
import { BrowserRouter } from 'react-router';
import { AuthProvider } from './auth/AuthProvider';
import { SignInGate } from './auth/SignInGate';
import { DeployBubblePage } from './bubble/DeployBubblePage';
import { AppShell } from './shell/AppShell';
import { StartupCheckScreen } from './startup/StartupCheckScreen';
import { AppStateProvider } from './state/AppStateProvider';

export function isBubbleWindow(search: string): boolean {
  return new URLSearchParams(search).get('window') === 'deploy-bubble';
}

export function App() {
  if (isBubbleWindow(window.location.search)) return <DeployBubblePage />;
  return (
    <BrowserRouter>
      <StartupCheckScreen>
        <AuthProvider>
          <SignInGate>
            <AppStateProvider>
              <AppShell />
            </AppStateProvider>
          </SignInGate>
        </AuthProvider>
      </StartupCheckScreen>
    </BrowserRouter>
  );
}
