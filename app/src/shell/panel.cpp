/*
 * Turns the shell's picker, which answers through a callback, into a blocking call: a task posted
 * to the main loop starts it, and the answer returns over a channel.
 */
#include "shell/panel.h"

#include <optional>
#include <utility>

#include "util/channel.h"

namespace vantor::shell {

orlo::Result<PanelResult> wait_for_panel(Shell& shell, bool choose_file) {
  if (shell.is_main_thread()) return PanelResult(orlo::Error::message("the path picker cannot wait on the main loop"));
  auto [sender, receiver] = orlo::make_channel<PanelResult>();
  // The sender is moved, not copied: one left in this frame would keep the channel open and recv()
  // waiting after a dropped task.
  auto posted = shell.run_on_main([&shell, choose_file, answers = std::move(sender)] {
    auto done = [answers](PanelResult answer) { (void)answers.send(std::move(answer)); };
    if (!shell.is_main_thread()) {
      done(PanelResult(std::nullopt));
      return;
    }
    shell.start_panel(choose_file, std::move(done));
  });
  if (!posted) return PanelResult(posted.error());
  // Every sender gone unsent: the loop dropped the task or the picker.
  std::optional<PanelResult> answer = receiver.recv();
  if (!answer) return orlo::Error::message("receiving on a closed channel");
  return std::move(*answer);
}

}  // namespace vantor::shell
