// Zelvo Dock's executable: everything happens in the application core.
#include "app/context.hpp"
#include "app/startup.hpp"
#include "platform/platform.hpp"

int main(int argc, char** argv) {
    return zelvo_dock_lib::app::process_main(platform::program_arguments(argc, argv),
                                             zelvo_dock_lib::app::embedded_frontend());
}
