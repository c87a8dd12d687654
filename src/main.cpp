// Zelvo Dock's executable: everything happens in the application core.
#include "app/context.hpp"
#include "app/startup.hpp"

int main(int argc, char** argv) {
    return zelvo_dock_lib::app::process_main(argc, argv, zelvo_dock_lib::app::embedded_frontend());
}
