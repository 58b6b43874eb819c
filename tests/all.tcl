# all.tcl -- Runs the tcltest suites of kel.
#
#   tclsh tests/all.tcl ?tcltest options? (for example -file tuple.test)
#
# The package is found through auto_path: ctest puts the build directory in
# TCLLIBPATH; by hand, run from the source tree after "make" and the build
# directory ./build is used when TCLLIBPATH is not set.
# Exits with 1 when any test failed or any test file ended in an error.

package require Tcl 8.6-
package require tcltest 2.5
namespace import ::tcltest::*

set testDir [file normalize [file dirname [info script]]]
if {![info exists ::env(TCLLIBPATH)]} {
    set ::env(TCLLIBPATH) [list [file join [file dirname $testDir] build]]
}

configure -testdir $testDir -singleproc 0 {*}$argv
# A failure ends the script with an error, which makes tclsh exit with 1.
# No explicit "exit": called from inside the script, it leaves the script's
# compiled code unfreed, which the leak checker reports on a -DPURIFY Tcl.
if {[runAllTests]} {
    return -code error "kel: some tests failed"
}
