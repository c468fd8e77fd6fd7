# Generates the NDK-style interface code of one .aidl interface for the host binder stand-in.
#
#   cmake -DAIDL_FILE=<file.aidl> -DOUT_DIR=<dir> -DVERSION=<n> -DHASH=<hash> -P GenerateAidl.cmake
#
# Writes <OUT_DIR>/include/aidl/<package path>/{I<Name>,Bn<Name>,Bp<Name>}.h and
# <OUT_DIR>/I<Name>.cpp. Understood: one interface per file, methods with in-parameters of type
# String, int or boolean and a result of one of those or void, optional "= <id>" method ids.
# Anything else stops the build with the offending text, rather than generating wrong code.

cmake_minimum_required(VERSION 3.18)

foreach(var AIDL_FILE OUT_DIR VERSION HASH)
    if(NOT DEFINED ${var})
        message(FATAL_ERROR "GenerateAidl.cmake: ${var} is not set")
    endif()
endforeach()

file(READ "${AIDL_FILE}" text)

# Comments go first, so that nothing inside them is parsed.
while(TRUE)
    string(FIND "${text}" "/*" start)
    if(start EQUAL -1)
        break()
    endif()
    string(SUBSTRING "${text}" ${start} -1 rest)
    string(FIND "${rest}" "*/" length)
    if(length EQUAL -1)
        message(FATAL_ERROR "${AIDL_FILE}: unterminated comment")
    endif()
    math(EXPR end "${start} + ${length} + 2")
    string(SUBSTRING "${text}" 0 ${start} head)
    string(SUBSTRING "${text}" ${end} -1 tail)
    set(text "${head} ${tail}")
endwhile()
string(REGEX REPLACE "//[^\n]*" "" text "${text}")

set(ws "[ \t\r\n]")
if(NOT text MATCHES "package${ws}+([A-Za-z0-9_.]+)${ws}*;")
    message(FATAL_ERROR "${AIDL_FILE}: no package")
endif()
set(PACKAGE "${CMAKE_MATCH_1}")
if(NOT text MATCHES "interface${ws}+([A-Za-z0-9_]+)${ws}*{([^}]*)}")
    message(FATAL_ERROR "${AIDL_FILE}: no interface")
endif()
set(IFACE "${CMAKE_MATCH_1}")
set(body "${CMAKE_MATCH_2}")
# A stable vendor interface marks each of its service objects so, in a platform or vendor build.
if(text MATCHES "@VintfStability${ws}+interface${ws}")
    set(MARK_STABILITY "\n#ifdef BINDER_STABILITY_SUPPORT\n    AIBinder_markVintfStability(_aidl_binder);\n#endif")
else()
    set(MARK_STABILITY "")
endif()
if(NOT IFACE MATCHES "^I(.+)$")
    message(FATAL_ERROR "${AIDL_FILE}: interface ${IFACE} does not start with I")
endif()
set(BASE "${CMAKE_MATCH_1}")
string(REPLACE "." "::" NAMESPACE "aidl.${PACKAGE}")
string(REPLACE "." "/" INCLUDE_DIR "aidl/${PACKAGE}")

function(cpp_type aidl_type out)
    if(aidl_type STREQUAL "boolean")
        set(${out} "bool" PARENT_SCOPE)
    elseif(aidl_type STREQUAL "int")
        set(${out} "int32_t" PARENT_SCOPE)
    elseif(aidl_type STREQUAL "String")
        set(${out} "std::string" PARENT_SCOPE)
    else()
        message(FATAL_ERROR "${AIDL_FILE}: type ${aidl_type} is not supported")
    endif()
endfunction()

# Per method: the declaration, the proxy body and the stub's case. The two meta methods that
# every versioned interface answers go through the same code as the declared ones.
set(methods "")
set(next_id 0)
set(FUNCTION_COUNT 0)
foreach(decl IN LISTS body)
    string(STRIP "${decl}" decl)
    if(decl STREQUAL "")
        continue()
    endif()
    if(NOT decl MATCHES "^([A-Za-z0-9_]+)${ws}+([A-Za-z0-9_]+)${ws}*\\(([^)]*)\\)${ws}*(=${ws}*([0-9]+))?$")
        message(FATAL_ERROR "${AIDL_FILE}: cannot read the method \"${decl}\"")
    endif()
    set(ret "${CMAKE_MATCH_1}")
    set(name "${CMAKE_MATCH_2}")
    set(params "${CMAKE_MATCH_3}")
    if(NOT "${CMAKE_MATCH_5}" STREQUAL "")
        set(next_id "${CMAKE_MATCH_5}")
    endif()
    math(EXPR code "${next_id} + 1" OUTPUT_FORMAT HEXADECIMAL)
    math(EXPR next_id "${next_id} + 1")
    list(APPEND methods "${name}|${ret}|${params}|${code}")
    set(name_of_${next_id} "${name}")
    if(next_id GREATER FUNCTION_COUNT)
        set(FUNCTION_COUNT ${next_id})
    endif()
endforeach()
# The declared methods' names by code, from FIRST_CALL_TRANSACTION up; a code declared by none
# has no name.
set(FUNCTION_NAMES "")
foreach(id RANGE ${FUNCTION_COUNT})
    if(id EQUAL 0)
        continue()
    elseif(DEFINED name_of_${id})
        string(APPEND FUNCTION_NAMES "        \"${name_of_${id}}\",\n")
    else()
        string(APPEND FUNCTION_NAMES "        nullptr,\n")
    endif()
endforeach()
list(APPEND methods "getInterfaceVersion|int||0x00ffffff" "getInterfaceHash|String||0x00fffffe")

set(CODES "")
set(DECLS "")
set(BP_DECLS "")
set(BP_BODIES "")
set(CASES "")
foreach(method IN LISTS methods)
    string(REPLACE "|" ";" fields "${method}")
    list(GET fields 0 name)
    list(GET fields 1 ret)
    list(GET fields 2 params)
    list(GET fields 3 code)

    set(sig "")
    set(args "")
    set(locals "")
    set(reads "")
    set(writes "")
    string(REPLACE "," ";" params "${params}")
    foreach(param IN LISTS params)
        string(STRIP "${param}" param)
        if(param STREQUAL "")
            continue()
        endif()
        if(NOT param MATCHES "^(in${ws}+)?([A-Za-z0-9_]+)${ws}+([A-Za-z0-9_]+)$")
            message(FATAL_ERROR "${AIDL_FILE}: cannot read the parameter \"${param}\" of ${name}")
        endif()
        set(ptype "${CMAKE_MATCH_2}")
        set(pname "in_${CMAKE_MATCH_3}")
        if(ptype STREQUAL "String" AND NOT CMAKE_MATCH_1)
            message(FATAL_ERROR "${AIDL_FILE}: ${name}: a String parameter must be \"in\"")
        endif()
        cpp_type(${ptype} ctype)
        if(ptype STREQUAL "String")
            string(APPEND sig "const ${ctype}& ${pname}, ")
        else()
            string(APPEND sig "${ctype} ${pname}, ")
        endif()
        string(APPEND args "${pname}, ")
        string(APPEND locals "            ${ctype} ${pname};\n")
        string(APPEND reads "            _aidl_ret = ::ndk::AParcel_readData(_aidl_in, &${pname});\n"
                            "            if (_aidl_ret != STATUS_OK) break;\n")
        string(APPEND writes "    if (_aidl_ret == STATUS_OK) _aidl_ret = ::ndk::AParcel_writeData(_aidl_in.get(), ${pname});\n")
    endforeach()
    if(ret STREQUAL "void")
        string(REGEX REPLACE ", $" "" sig "${sig}")
        string(REGEX REPLACE ", $" "" args "${args}")
        set(read_return "")
        set(write_return "")
    else()
        cpp_type(${ret} cret)
        string(APPEND sig "${cret}* _aidl_return")
        string(APPEND args "&_aidl_return")
        string(APPEND locals "            ${cret} _aidl_return;\n")
        string(CONCAT read_return "    _aidl_ret = ::ndk::AParcel_readData(_aidl_out.get(), _aidl_return);\n"
                        "    if (_aidl_ret != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(_aidl_ret);\n")
        set(write_return "            _aidl_ret = ::ndk::AParcel_writeData(_aidl_out, _aidl_return);\n")
    endif()
    set(proto "::ndk::ScopedAStatus ${name}(${sig})")
    # The proxy asks the service its version and hash once, then answers from what it kept.
    set(cache_check "")
    set(cache_store "")
    if(name STREQUAL "getInterfaceVersion" OR name STREQUAL "getInterfaceHash")
        if(name STREQUAL "getInterfaceVersion")
            set(cached "_aidl_cached_version")
            set(unknown "-1")
        else()
            set(cached "_aidl_cached_hash")
            set(unknown "\"-1\"")
        endif()
        string(CONCAT cache_check "    {\n"
                        "        std::lock_guard<std::mutex> _aidl_lock(_aidl_cached_mutex);\n"
                        "        if (${cached} != ${unknown}) {\n"
                        "            *_aidl_return = ${cached};\n"
                        "            return ::ndk::ScopedAStatus::ok();\n"
                        "        }\n"
                        "    }\n")
        string(CONCAT cache_store "    std::lock_guard<std::mutex> _aidl_lock(_aidl_cached_mutex);\n"
                        "    ${cached} = *_aidl_return;\n")
    endif()

    string(APPEND CODES "    static constexpr uint32_t TRANSACTION_${name} = ${code};\n")
    string(APPEND DECLS "    virtual ${proto} = 0;\n")
    string(APPEND BP_DECLS "    ${proto} override;\n")
    string(APPEND BP_BODIES
"::ndk::ScopedAStatus Bp${BASE}::${name}(${sig}) {
${cache_check}    ::ndk::ScopedAParcel _aidl_in;
    ::ndk::ScopedAParcel _aidl_out;
    binder_status_t _aidl_ret = AIBinder_prepareTransaction(asBinder().get(), _aidl_in.getR());
${writes}    if (_aidl_ret == STATUS_OK) {
        _aidl_ret = AIBinder_transact(asBinder().get(), ${IFACE}::TRANSACTION_${name},
                                      _aidl_in.getR(), _aidl_out.getR(), _aidl_flags);
    }
    if (_aidl_ret != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(_aidl_ret);
    ::ndk::ScopedAStatus _aidl_status;
    _aidl_ret = AParcel_readStatusHeader(_aidl_out.get(), _aidl_status.getR());
    if (_aidl_ret != STATUS_OK) return ::ndk::ScopedAStatus::fromStatus(_aidl_ret);
    if (!_aidl_status.isOk()) return _aidl_status;
${read_return}${cache_store}    return _aidl_status;
}

")
    string(APPEND CASES
"        case ${IFACE}::TRANSACTION_${name}: {
${locals}${reads}            ::ndk::ScopedAStatus _aidl_status = _aidl_impl->${name}(${args});
            _aidl_ret = AParcel_writeStatusHeader(_aidl_out, _aidl_status.get());
            if (_aidl_ret != STATUS_OK || !_aidl_status.isOk()) break;
${write_return}            break;
        }
")
endforeach()

file(RELATIVE_PATH AIDL_SOURCE "${OUT_DIR}" "${AIDL_FILE}")
set(BANNER "// Generated from ${AIDL_SOURCE} by GenerateAidl.cmake. Do not edit.")

string(CONFIGURE [=[
@BANNER@
#pragma once

#include <stdint.h>

#include <memory>
#include <string>

#include <android/binder_interface_utils.h>

namespace @NAMESPACE@ {

class @IFACE@ : public ::ndk::ICInterface {
public:
    static const char* descriptor;
    static const int32_t version = @VERSION@;
    static inline const std::string hash = "@HASH@";
@CODES@
    // The local service itself, or a proxy for a remote object or for a local one of another
    // class of this interface; null when |binder| is null or of another interface.
    static std::shared_ptr<@IFACE@> fromBinder(const ::ndk::SpAIBinder& binder);

@DECLS@};

}  // namespace @NAMESPACE@
]=] interface_h @ONLY)

string(CONFIGURE [=[
@BANNER@
#pragma once

#include <@INCLUDE_DIR@/@IFACE@.h>

namespace @NAMESPACE@ {

class Bn@BASE@ : public ::ndk::BnCInterface<@IFACE@> {
public:
    Bn@BASE@();
    ~Bn@BASE@() override;
    ::ndk::ScopedAStatus getInterfaceVersion(int32_t* _aidl_return) final;
    ::ndk::ScopedAStatus getInterfaceHash(std::string* _aidl_return) final;

protected:
    ::ndk::SpAIBinder createBinder() override;
};

}  // namespace @NAMESPACE@
]=] bn_h @ONLY)

string(CONFIGURE [=[
@BANNER@
#pragma once

#include <@INCLUDE_DIR@/@IFACE@.h>

#include <mutex>

namespace @NAMESPACE@ {

class Bp@BASE@ : public ::ndk::BpCInterface<@IFACE@> {
public:
    explicit Bp@BASE@(const ::ndk::SpAIBinder& binder);
    ~Bp@BASE@() override;

@BP_DECLS@
private:
    // What the service answered, once it has: -1 and "-1" until then.
    std::mutex _aidl_cached_mutex;
    int32_t _aidl_cached_version = -1;
    std::string _aidl_cached_hash = "-1";
};

}  // namespace @NAMESPACE@
]=] bp_h @ONLY)

string(CONFIGURE [=[
@BANNER@
#include <@INCLUDE_DIR@/Bn@BASE@.h>
#include <@INCLUDE_DIR@/Bp@BASE@.h>

#include <android/binder_parcel_utils.h>
#include <string.h>
#ifdef BINDER_STABILITY_SUPPORT
#include <android/binder_stability.h>
#endif

namespace @NAMESPACE@ {

namespace {

// A platform or vendor build's proxies mark each call as coming from its partition.
constexpr binder_flags_t _aidl_flags = 0
#ifdef BINDER_STABILITY_SUPPORT
        | FLAG_PRIVATE_LOCAL
#endif
        ;

// Only a local object of this class comes here, and its user data always holds its interface.
binder_status_t _aidl_onTransact(AIBinder* _aidl_binder, transaction_code_t _aidl_code,
                                 const AParcel* _aidl_in, AParcel* _aidl_out) {
    std::shared_ptr<Bn@BASE@> _aidl_impl =
            std::static_pointer_cast<Bn@BASE@>(::ndk::ICInterface::asInterface(_aidl_binder));
    binder_status_t _aidl_ret = STATUS_UNKNOWN_TRANSACTION;
    switch (_aidl_code) {
@CASES@    }
    return _aidl_ret;
}

const char* _g_aidl_function_names[] = {
@FUNCTION_NAMES@};

AIBinder_Class* const _g_aidl_clazz =
        ::ndk::ICInterface::defineClass(@IFACE@::descriptor, _aidl_onTransact,
                                        _g_aidl_function_names, @FUNCTION_COUNT@);

}  // namespace

const char* @IFACE@::descriptor = "@PACKAGE@.@IFACE@";

std::shared_ptr<@IFACE@> @IFACE@::fromBinder(const ::ndk::SpAIBinder& binder) {
    if (!AIBinder_associateClass(binder.get(), _g_aidl_clazz)) {
        // A local object of another class of this interface (another library's, say): a proxy
        // calls it through the library all the same.
        const AIBinder_Class* other = AIBinder_getClass(binder.get());
        if (other != nullptr && strcmp(AIBinder_Class_getDescriptor(other), descriptor) == 0) {
            return ::ndk::SharedRefBase::make<Bp@BASE@>(binder);
        }
        return nullptr;
    }
    std::shared_ptr<::ndk::ICInterface> local = ::ndk::ICInterface::asInterface(binder.get());
    if (local != nullptr) return std::static_pointer_cast<@IFACE@>(local);
    return ::ndk::SharedRefBase::make<Bp@BASE@>(binder);
}

Bn@BASE@::Bn@BASE@() {}
Bn@BASE@::~Bn@BASE@() {}

::ndk::ScopedAStatus Bn@BASE@::getInterfaceVersion(int32_t* _aidl_return) {
    *_aidl_return = @IFACE@::version;
    return ::ndk::ScopedAStatus::ok();
}

::ndk::ScopedAStatus Bn@BASE@::getInterfaceHash(std::string* _aidl_return) {
    *_aidl_return = @IFACE@::hash;
    return ::ndk::ScopedAStatus::ok();
}

::ndk::SpAIBinder Bn@BASE@::createBinder() {
    AIBinder* _aidl_binder = AIBinder_new(_g_aidl_clazz, static_cast<::ndk::ICInterface*>(this));@MARK_STABILITY@
    return ::ndk::SpAIBinder(_aidl_binder);
}

Bp@BASE@::Bp@BASE@(const ::ndk::SpAIBinder& binder) : BpCInterface(binder) {}
Bp@BASE@::~Bp@BASE@() {}

@BP_BODIES@}  // namespace @NAMESPACE@
]=] source_cpp @ONLY)

# Files whose text is unchanged keep their time stamps, so dependants are not rebuilt.
function(write_if_changed path content)
    if(EXISTS "${path}")
        file(READ "${path}" old)
        if(old STREQUAL content)
            return()
        endif()
    endif()
    file(WRITE "${path}" "${content}")
endfunction()

write_if_changed("${OUT_DIR}/include/${INCLUDE_DIR}/${IFACE}.h" "${interface_h}")
write_if_changed("${OUT_DIR}/include/${INCLUDE_DIR}/Bn${BASE}.h" "${bn_h}")
write_if_changed("${OUT_DIR}/include/${INCLUDE_DIR}/Bp${BASE}.h" "${bp_h}")
write_if_changed("${OUT_DIR}/${IFACE}.cpp" "${source_cpp}")
