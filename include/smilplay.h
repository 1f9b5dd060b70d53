// The entry of smilplay: command line, start-up, master camera, frame loop.
#pragma once

int smilplayMain(int argc, char** argv);
