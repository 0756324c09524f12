// Page errors: the main window reports them to the native side; every window shows the error
// panel in place of a view that failed to render.
import { Component, type ComponentChildren } from "preact";
import { reportWindowError } from "./generated/commands";
import { translate } from "./i18n/catalog";
import { Button } from "./ui/controls";

export function reportPageError(value: unknown): void {
  const isError = value instanceof Error;
  const name = isError ? value.name : "Error";
  const stack = isError && typeof value.stack === "string" ? value.stack : "";
  reportWindowError(name, stack).catch(() => {});
}

interface BoundaryProps {
  onError?: ((error: unknown) => void) | undefined;
  children: ComponentChildren;
}

export class WindowErrorBoundary extends Component<BoundaryProps, { failed: boolean; attempt: number }> {
  override state = { failed: false, attempt: 0 };

  override componentDidCatch(error: unknown): void {
    try {
      this.props.onError?.(error);
    } catch {
      // The report is best effort; the panel shows either way.
    }
    this.setState({ failed: true });
  }

  override render() {
    if (!this.state.failed) return <div key={this.state.attempt} class="view-root">{this.props.children}</div>;
    return (
      <div class="window-error" role="alert">
        <h1>{translate("windowError.title")}</h1>
        <p>{translate("windowError.body")}</p>
        <div class="window-error-actions">
          <Button
            variant="secondary"
            label={translate("windowError.retry")}
            onClick={() => this.setState((s) => ({ failed: false, attempt: s.attempt + 1 }))}
          />
          <Button variant="primary" label={translate("windowError.reload")} onClick={() => globalThis.location.reload()} />
        </div>
      </div>
    );
  }
}
