// Serial devices as udev records them (umockdev's format), for tests of port discovery.
#pragma once

#include <string>

namespace udevrecords {

inline constexpr char kUsb[] = "/devices/pci0000:00/0000:00:14.0/usb1";

// An FTDI adapter as udev records it: the tty, its usb-serial port, the interface, the device.
inline const std::string kFtdi =
    std::string("P: ") + kUsb + "/1-1/1-1:1.0/ttyUSB0/tty/ttyUSB0\n" +
    "N: ttyUSB0\n"
    "E: DEVNAME=/dev/ttyUSB0\n"
    "E: SUBSYSTEM=tty\n"
    "E: DEVLINKS=/dev/serial/by-path/pci-0000:00:14.0-usb-0:1:1.0-port0 "
    "/dev/serial/by-id/usb-FTDI_FT232R_USB_UART_A50285BI-if00-port0\n"
    "A: dev=188:0\n"
    "\n"
    "P: " +
    kUsb +
    "/1-1/1-1:1.0/ttyUSB0\n"
    "E: SUBSYSTEM=usb-serial\n"
    "E: DRIVER=ftdi_sio\n"
    "\n"
    "P: " +
    kUsb +
    "/1-1/1-1:1.0\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_interface\n"
    "E: DRIVER=ftdi_sio\n"
    "A: bInterfaceClass=ff\n"
    "\n"
    "P: " +
    kUsb +
    "/1-1\n"
    "E: SUBSYSTEM=usb\n"
    "E: DEVTYPE=usb_device\n"
    "E: DRIVER=usb\n"
    "A: idVendor=0403\n"
    "A: idProduct=6001\n"
    "A: manufacturer=FTDI\n"
    "A: product=FT232R USB UART\n"
    "A: serial=A50285BI\n";

// A CDC-ACM board: the tty sits right below the interface; its descriptions come from udev's
// database only.
inline const std::string kAcm = std::string("P: ") + kUsb + "/1-2/1-2:1.0/tty/ttyACM0\n" +
                                "N: ttyACM0\n"
                                "E: DEVNAME=/dev/ttyACM0\n"
                                "E: SUBSYSTEM=tty\n"
                                "E: ID_VENDOR_ENC=Arduino\\x20(www.arduino.cc)\n"
                                "E: ID_MODEL_FROM_DATABASE=Uno R3 (CDC ACM)\n"
                                "E: ID_SERIAL_SHORT=75330303035351F0E1C1\n"
                                "A: dev=166:0\n"
                                "\n"
                                "P: " +
                                kUsb +
                                "/1-2/1-2:1.0\n"
                                "E: SUBSYSTEM=usb\n"
                                "E: DEVTYPE=usb_interface\n"
                                "E: DRIVER=cdc_acm\n"
                                "\n"
                                "P: " +
                                kUsb +
                                "/1-2\n"
                                "E: SUBSYSTEM=usb\n"
                                "E: DEVTYPE=usb_device\n"
                                "A: idVendor=2341\n"
                                "A: idProduct=0043\n";

// The PC's own UART, found by the firmware (pnp), with a UART type.
inline const std::string kOnBoard = "P: /devices/pnp0/00:05/tty/ttyS0\n"
                                    "N: ttyS0\n"
                                    "E: DEVNAME=/dev/ttyS0\n"
                                    "E: SUBSYSTEM=tty\n"
                                    "A: dev=4:64\n"
                                    "A: type=4\n"
                                    "\n"
                                    "P: /devices/pnp0/00:05\n"
                                    "E: SUBSYSTEM=pnp\n"
                                    "A: id=PNP0501\n";

// One of the ports the kernel makes whether or not a UART exists: type 0.
inline const std::string kPhantom = "P: /devices/platform/serial8250/tty/ttyS5\n"
                                    "N: ttyS5\n"
                                    "E: DEVNAME=/dev/ttyS5\n"
                                    "E: SUBSYSTEM=tty\n"
                                    "A: dev=4:69\n"
                                    "A: type=0\n"
                                    "\n"
                                    "P: /devices/platform/serial8250\n"
                                    "E: SUBSYSTEM=platform\n"
                                    "E: DRIVER=serial8250\n";

// Terminals of the system with no hardware behind them.
inline const std::string kVirtual = "P: /devices/virtual/tty/ptmx\n"
                                    "N: ptmx\n"
                                    "E: DEVNAME=/dev/ptmx\n"
                                    "E: SUBSYSTEM=tty\n"
                                    "A: dev=5:2\n"
                                    "\n"
                                    "P: /devices/virtual/tty/tty1\n"
                                    "N: tty1\n"
                                    "E: DEVNAME=/dev/tty1\n"
                                    "E: SUBSYSTEM=tty\n"
                                    "A: dev=4:1\n";

} // namespace udevrecords
